// A scenario: steps run in order against the board, each from the moment the
// previous one ended, within one virtual timeout for the whole run; read
// from a YAML file (yaml-cpp) or made from --expect-text and --fail-text.
//
//   name: mid-scale then full scale
//   timeout: 2s                   # virtual, whole run; default 10s
//   fail-text: "?"                # or a list: any of them fails the run
//   hold: { PF1: 0 }              # levels the pins must never leave
//   steps:
//     - set-input: const:1.65     # what --input takes, for AIN0 (or AIN0=...)
//     - wait-serial: "1638\n\r"   # seen on UART0 since the previous serial step
//     - expect-serial: "1638\n\r" # exactly the next bytes
//     - delay: 50ms
//     - set-pin: { PF4: 0 }       # drive an input
//     - expect-pin: { PF1: 0 }    # the pin's level now
//     - expect-rate: { lines_per_s: 159.8, within: 0.5% }  # during the previous step
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analog_input.h"
#include "peripheral.h"
#include "pins.h"

namespace vboard::ci {

// What a scenario file may hold. Aliases can repeat a long text, a list or
// a map many times within the file's size: what they add up to is bounded
// as well as each one.
namespace scenario_limits {
inline constexpr std::size_t file_bytes = 1 << 20;
inline constexpr std::size_t text_bytes = 4096;
inline constexpr std::size_t texts_bytes = file_bytes;  // all texts: what the file holds without aliases
inline constexpr std::size_t steps = 10'000;
inline constexpr std::size_t fail_texts = 100;  // in a list (and one more with --fail-text, each)
inline constexpr std::size_t pins_per_map = pin_total;  // each pin at most once
inline constexpr std::size_t pin_levels = 100'000;      // in all the maps
// A timeout or a delay: the command line's bound on --time and --timeout.
inline constexpr Ticks duration = static_cast<Ticks>(max_run_seconds) * ticks_per_second;
static_assert(max_run_seconds == static_cast<double>(static_cast<Ticks>(max_run_seconds)));
}  // namespace scenario_limits

// A malformed scenario: "FILE:LINE: what" (the key named in `what`).
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PinLevels {
  std::vector<std::pair<PinId, bool>> levels;
};

struct SetInput {
  unsigned ain = 0;
  std::string source;  // an --input source, its files' paths resolved
  // The source as the parse made it (a file is read once, to check it):
  // the run takes it rather than read the file again. A scenario runs once.
  std::shared_ptr<AnalogInput> opened;
};
struct WaitSerial {
  std::string text;
};
struct ExpectSerial {
  std::string text;
};
struct Delay {
  Ticks duration = 0;
};
struct SetPin : PinLevels {};
struct ExpectPin : PinLevels {};
struct ExpectRate {
  double lines_per_s = 0;
  double within = 0;  // lines per second, or a fraction of lines_per_s
  bool relative = false;
};

using Action = std::variant<SetInput, WaitSerial, ExpectSerial, Delay, SetPin, ExpectPin, ExpectRate>;

struct Step {
  Action action;
  std::string where;  // "FILE:LINE" for messages
};

struct Scenario {
  static constexpr Ticks default_timeout = 10 * ticks_per_second;

  std::string name;
  std::string file;  // empty for one made from the command line
  Ticks timeout = default_timeout;
  std::vector<std::string> fail_texts;
  PinLevels hold;
  std::vector<Step> steps;
};

// The step's key as written in a scenario ("wait-serial").
std::string_view step_kind(const Action& action);
// A one-line description of what the step expects, for messages.
std::string describe(const Action& action);

// Throws ScenarioError naming the file, line and key; at most 1 MiB is read.
Scenario load_scenario(const std::filesystem::path& file);

// A scenario file's text, as load_scenario() reads it: `file` names it in
// messages and `base` is where its input files are found. Without
// `open_input_files`, the csv: and counts: files of set-input steps are not
// read (the parser's fuzz target).
Scenario parse_scenario(std::string_view text, const std::string& file, const std::filesystem::path& base,
                        bool open_input_files = true);

}  // namespace vboard::ci
