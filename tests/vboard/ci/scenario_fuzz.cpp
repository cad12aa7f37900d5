// libFuzzer target for the scenario parser: any bytes, as a scenario file
// would hold them, parsed as load_scenario() parses a file (its csv: and
// counts: inputs not opened), with no machine. Whatever the bytes, the
// parser must end in a scenario or in a ScenarioError naming the file and a
// line, never in another exception, a crash or a heap past the fuzzer's
// limit; a scenario it gives keeps the format's bounds; and its reading of
// a text's escapes must always agree with the YAML reader's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "scenario.h"

namespace {

namespace limits = vboard::ci::scenario_limits;
using namespace vboard::ci;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_text(const std::string& text) { check(!text.empty() && text.size() <= limits::text_bytes); }

void check_pins(const PinLevels& pins, std::size_t& total) {
  check(pins.levels.size() <= limits::pins_per_map);
  for (std::size_t i = 0; i < pins.levels.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) check(!(pins.levels[k].first == pins.levels[i].first));
  }
  total += pins.levels.size();
}

void check_bounds(const Scenario& s) {
  check(!s.steps.empty() && s.steps.size() <= limits::steps);
  check(s.timeout <= limits::duration);
  check(s.fail_texts.size() <= limits::fail_texts);
  std::size_t texts = 0, pins = 0;
  for (const auto& text : s.fail_texts) {
    check_text(text);
    texts += text.size();
  }
  if (!s.hold.levels.empty()) check_pins(s.hold, pins);
  for (const auto& step : s.steps) {
    check(step.where.starts_with("fuzz.yaml:"));
    if (const auto* a = std::get_if<WaitSerial>(&step.action)) {
      check_text(a->text);
      texts += a->text.size();
    } else if (const auto* a = std::get_if<ExpectSerial>(&step.action)) {
      check_text(a->text);
      texts += a->text.size();
    } else if (const auto* a = std::get_if<Delay>(&step.action)) {
      check(a->duration <= limits::duration);
    } else if (const auto* a = std::get_if<SetPin>(&step.action)) {
      check(!a->levels.empty());
      check_pins(*a, pins);
    } else if (const auto* a = std::get_if<ExpectPin>(&step.action)) {
      check(!a->levels.empty());
      check_pins(*a, pins);
    }
    describe(step.action);  // what messages print of it
  }
  check(texts <= limits::texts_bytes);
  check(pins <= limits::pin_levels);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_bounds(parse_scenario(text, "fuzz.yaml", "/nonexistent", false));
  } catch (const ScenarioError& e) {
    std::string_view what = e.what();
    check(what.starts_with("fuzz.yaml"));
    what.remove_prefix(what.find(": ") + 2);
    for (const char* key : {"fail-text", "wait-serial", "expect-serial"}) {
      check(what != std::string(key) + ": cannot tell how this text's characters were written");
    }
  }
  return 0;
}
