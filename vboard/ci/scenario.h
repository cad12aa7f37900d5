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

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "peripheral.h"
#include "pins.h"

namespace vboard::ci {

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

}  // namespace vboard::ci
