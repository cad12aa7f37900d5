/*
 * Turns a YAML file into a Scenario, rejecting whatever is malformed before a machine runs.
 * load_scenario() reads the file under a size cap, parses it and walks the top-level keys, handing
 * each value to a Reader method that checks and converts it. Problems surface as a ScenarioError
 * that starts with the file and, where known, the line; exceptions from yaml-cpp and from the
 * input sources are rewritten into that form. step_kind() and describe() go the other way and turn
 * a parsed action back into words for the runner's messages.
 */
#include "scenario.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <iterator>

#include "analog_inputs.h"
#include "text.h"

namespace vboard::ci {

namespace {

constexpr std::size_t max_file_bytes = 1 << 20;
// Applies to each text read through Reader::text(): the name, fail texts and serial texts.
constexpr std::size_t max_text_bytes = 4096;
// Aliases can repeat a long text many times within the file's size.
constexpr std::size_t max_steps = 10'000;
constexpr std::size_t max_fail_texts = 100;
// Used only in messages; a new step also needs a branch in Reader::step() and a name in
// step_kind().
constexpr std::string_view step_kinds = "set-input, wait-serial, expect-serial, delay, set-pin, expect-pin, expect-rate";
constexpr std::string_view top_keys = "name, timeout, fail-text, hold, steps";

// Reads one file's nodes, each error with the file and the node's line.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  std::string where(const YAML::Node& node) const {
    // yaml-cpp counts lines from 0, hence the + 1. A node without a position has a null mark, and
    // then the file alone is named.
    const auto mark = node.Mark();
    return mark.is_null() ? file_ : file_ + ":" + std::to_string(mark.line + 1);
  }
  // Being noreturn, it lets callers go on after a failed check as if the value were good, for
  // instance by dereferencing an optional.
  [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
    throw ScenarioError(where(node) + ": " + what);
  }

  std::string scalar(const YAML::Node& node, const std::string& key) const {
    // Also catches a key with nothing after it, which YAML reads as null and not as a scalar.
    if (!node.IsScalar()) fail(node, key + ": a single value, not a list or map");
    return node.Scalar();
  }
  std::string text(const YAML::Node& node, const std::string& key) const {
    auto value = scalar(node, key);
    // The runner relies on this: an empty fail text beside a longer one would match after every
    // byte, and an empty expect-serial would fail on the first byte.
    if (value.empty()) fail(node, key + ": an empty text");
    if (value.size() > max_text_bytes) fail(node, key + ": longer than " + std::to_string(max_text_bytes) + " bytes");
    return value;
  }
  Ticks duration(const YAML::Node& node, const std::string& key) const {
    const auto value = scalar(node, key);
    const auto ticks = parse_duration(value);
    if (!ticks) fail(node, key + ": bad time " + printable(value, 40) + " (a number with s, ms or us: 50ms)");
    return *ticks;
  }
  double number(const YAML::Node& node, const std::string& key) const { return number(node, scalar(node, key), key); }
  // `value` is the node's text, or the part of it that is the number.
  double number(const YAML::Node& node, const std::string& value, const std::string& key) const {
    double x = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), x);
    // The whole text has to be consumed, so "1.5x" fails. from_chars accepts "inf" and "nan",
    // which is why isfinite() is checked too.
    if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(x) || x < 0) {
      fail(node, key + ": not a number >= 0: " + printable(value, 40));
    }
    return x;
  }

  // Keeps the pins in the order in which the map yields them, which is the order the runner drives
  // or checks them.
  PinLevels pins(const YAML::Node& node, const std::string& key) const {
    if (!node.IsMap() || node.size() == 0) fail(node, key + ": a map of pins to levels: { PF4: 0 }");
    PinLevels out;
    for (const auto& entry : node) {
      const auto name = scalar(entry.first, key);
      const auto pin = find_pin(name);
      if (!pin) fail(entry.first, key + ": unknown pin " + printable(name, 16) + " (" + pin_ranges() + ")");
      const auto level = scalar(entry.second, key + " " + name);
      // The level is compared as text, so "true" or "01" is refused although YAML users may expect
      // them to work.
      if (level != "0" && level != "1") fail(entry.second, key + " " + name + ": level 0 or 1, not " + printable(level, 16));
      out.levels.emplace_back(*pin, level == "1");
    }
    return out;
  }

  // "AINn=SOURCE", or the source alone for AIN0.
  SetInput input(const YAML::Node& node, const std::filesystem::path& base) const {
    const std::string text = scalar(node, "set-input");
    unsigned ain = 0;
    std::string value;
    // split_channel() knows nothing of the file, so its exception is caught and thrown again with
    // the node's line.
    try {
      const auto [channel, source] = split_channel(text);
      ain = channel;
      value = source;
    } catch (const std::exception& e) {
      fail(node, std::string("set-input: ") + e.what());
    }
    // Files of an input are found beside the scenario.
    for (const std::string_view form : {"csv:", "counts:"}) {
      if (value.starts_with(form)) {
        const std::filesystem::path path(value.substr(form.size()));
        // In tests/a.yaml, "csv:ramp.csv" becomes "csv:tests/ramp.csv"; an absolute path stays as
        // written. The working directory therefore matters only as far as the scenario's own path
        // is relative.
        if (path.is_relative()) value = std::string(form) + (base / path).string();
      }
    }
    try {
      // The source is built and dropped just to test it, so a bad one is reported with its line at
      // loading and not in the middle of a run. The runner builds its own when the step comes.
      make_analog_input(value);
    } catch (const std::exception& e) {
      fail(node, std::string("set-input: ") + e.what());
    }
    return {ain, value};
  }

  ExpectRate rate(const YAML::Node& node) const {
    if (!node.IsMap()) fail(node, "expect-rate: a map: { lines_per_s: 159.8, within: 0.5% }");
    ExpectRate out;
    // Separate flags are needed because 0 is a valid number for both keys and can't stand for a
    // missing one.
    bool have_rate = false, have_within = false;
    for (const auto& entry : node) {
      const auto key = scalar(entry.first, "expect-rate");
      if (key == "lines_per_s") {
        out.lines_per_s = number(entry.second, "expect-rate lines_per_s");
        have_rate = true;
      } else if (key == "within") {
        auto value = scalar(entry.second, "expect-rate within");
        out.relative = value.ends_with('%');
        // The sign must go before number() sees the text, as that accepts no trailing characters.
        // A lone "%" leaves an empty text, which number() refuses.
        if (out.relative) value.pop_back();
        out.within = number(entry.second, value, "expect-rate within");
        // Stored as a fraction: "0.5%" becomes 0.005, which the runner multiplies by lines_per_s.
        // Without the sign the value stays in lines per second.
        if (out.relative) out.within /= 100;
        have_within = true;
      } else {
        fail(entry.first, "expect-rate: unknown key " + printable(key, 24) + " (lines_per_s, within)");
      }
    }
    if (!have_rate || !have_within) fail(node, "expect-rate: needs lines_per_s and within");
    return out;
  }

  Step step(const YAML::Node& node, const std::filesystem::path& base) const {
    // Exactly one key is required, so the first entry below is the whole step, and two actions
    // under one dash are refused instead of one being dropped.
    if (!node.IsMap() || node.size() != 1) fail(node, "a step is a map of one key: " + std::string(step_kinds));
    const auto entry = *node.begin();
    const auto kind = scalar(entry.first, "step");
    const auto& value = entry.second;
    // The Delay is a placeholder that each known kind replaces; an unknown kind throws. The
    // position is taken from the key, so later messages point at the step's own line.
    Step s{Delay{}, where(entry.first)};
    if (kind == "set-input") {
      s.action = input(value, base);
    } else if (kind == "wait-serial") {
      s.action = WaitSerial{text(value, kind)};
    } else if (kind == "expect-serial") {
      s.action = ExpectSerial{text(value, kind)};
    } else if (kind == "delay") {
      s.action = Delay{duration(value, kind)};
    } else if (kind == "set-pin") {
      s.action = SetPin{pins(value, kind)};
    } else if (kind == "expect-pin") {
      s.action = ExpectPin{pins(value, kind)};
    } else if (kind == "expect-rate") {
      s.action = rate(value);
    } else {
      fail(entry.first, "unknown step " + printable(kind, 24) + " (" + std::string(step_kinds) + ")");
    }
    return s;
  }

 private:
  std::string file_;
};

std::string read_capped(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ScenarioError(file.string() + ": cannot open");
  std::string text;
  // One byte more than allowed is requested, which reveals an oversized file without reading all
  // of it: 1,048,576 bytes pass, 1,048,577 do not.
  text.resize(max_file_bytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eof and fail, which is the normal case here; only bad()
  // means a real read error.
  if (in.bad()) throw ScenarioError(file.string() + ": read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_file_bytes) throw ScenarioError(file.string() + ": larger than 1 MiB");
  return text;
}

}  // namespace

std::string_view step_kind(const Action& action) {
  // The names must stand in the order of the alternatives in Action, since index() picks them. The
  // array takes its size from the variant, so an alternative added without a name would get an
  // empty one.
  static constexpr std::array<std::string_view, std::variant_size_v<Action>> kinds{
      "set-input", "wait-serial", "expect-serial", "delay", "set-pin", "expect-pin", "expect-rate"};
  return kinds[action.index()];
}

std::string describe(const Action& action) {
  const auto levels = [](const PinLevels& p) {
    std::string text;
    for (const auto& [pin, level] : p.levels) text += (text.empty() ? "" : ", ") + pin.name() + "=" + (level ? "1" : "0");
    return text;
  };
  // std::visit needs an overload for each alternative of Action, so a new step type without one
  // here does not compile.
  struct {
    decltype(levels)& pins;
    std::string operator()(const SetInput& a) const { return "AIN" + std::to_string(a.ain) + " " + a.source; }
    std::string operator()(const WaitSerial& a) const { return printable(a.text); }
    std::string operator()(const ExpectSerial& a) const { return printable(a.text); }
    std::string operator()(const Delay& a) const { return at_time(a.duration).substr(2); }
    std::string operator()(const SetPin& a) const { return pins(a); }
    std::string operator()(const ExpectPin& a) const { return pins(a); }
    std::string operator()(const ExpectRate& a) const {
      char text[96];
      // Undoes the division made at loading, so 0.005 is shown as "159.8 lines/s within 0.5%".
      std::snprintf(text, sizeof text, "%g lines/s within %g%s", a.lines_per_s, a.relative ? a.within * 100 : a.within,
                    a.relative ? "%" : " lines/s");
      return text;
    }
  } visitor{levels};
  return std::visit(visitor, action);
}

Scenario load_scenario(const std::filesystem::path& file) {
  const Reader reader(file.string());
  YAML::Node root;
  try {
    // The ScenarioError from read_capped() is no YAML::Exception and passes this handler
    // unchanged.
    root = YAML::Load(read_capped(file));
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file.string() + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // An empty file ends here too, as it parses to a null node.
  if (!root.IsMap()) reader.fail(root, "a scenario is a map of " + std::string(top_keys));
  Scenario scenario;
  scenario.file = file.string();
  // The file name without its extension serves until a name key replaces it.
  scenario.name = file.stem().string();
  // Empty for a bare file name, in which case relative input paths stay relative to the working
  // directory.
  const auto base = file.parent_path();
  bool have_steps = false;
  try {
    for (const auto& entry : root) {
      const auto key = reader.scalar(entry.first, "key");
      const auto& value = entry.second;
      if (key == "name") {
        scenario.name = reader.text(value, key);
      } else if (key == "timeout") {
        scenario.timeout = reader.duration(value, key);
      } else if (key == "fail-text") {
        if (value.IsSequence()) {
          // Checked before any text is copied. An empty list is accepted and means no fail texts.
          if (value.size() > max_fail_texts) reader.fail(value, key + ": more than " + std::to_string(max_fail_texts));
          for (const auto& text : value) scenario.fail_texts.push_back(reader.text(text, key));
        } else {
          scenario.fail_texts.push_back(reader.text(value, key));
        }
      } else if (key == "hold") {
        scenario.hold = reader.pins(value, key);
      } else if (key == "steps") {
        // At least one step is demanded, which run() counts on when it takes the first.
        if (!value.IsSequence() || value.size() == 0) reader.fail(value, "steps: a list of steps");
        if (value.size() > max_steps) reader.fail(value, "steps: more than " + std::to_string(max_steps));
        for (const auto& step : value) scenario.steps.push_back(reader.step(step, base));
        have_steps = true;
      } else {
        reader.fail(entry.first, "unknown key " + printable(key, 24) + " (" + std::string(top_keys) + ")");
      }
    }
  } catch (const YAML::Exception& e) {
    // Covers exceptions yaml-cpp raises while the nodes are being walked, after parsing itself
    // succeeded.
    throw ScenarioError(file.string() + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (!have_steps) reader.fail(root, "no steps");
  return scenario;
}

}  // namespace vboard::ci
