#include "scenario.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "analog_inputs.h"
#include "text.h"

namespace vboard::ci {

namespace {

constexpr std::size_t max_file_bytes = scenario_limits::file_bytes;
constexpr std::size_t max_text_bytes = scenario_limits::text_bytes;
constexpr std::size_t max_texts_bytes = scenario_limits::texts_bytes;
constexpr std::size_t max_steps = scenario_limits::steps;
constexpr std::size_t max_fail_texts = scenario_limits::fail_texts;
constexpr std::size_t max_pins_per_map = scenario_limits::pins_per_map;
constexpr std::size_t max_pin_levels = scenario_limits::pin_levels;
constexpr Ticks max_duration = scenario_limits::duration;
constexpr std::string_view step_kinds = "set-input, wait-serial, expect-serial, delay, set-pin, expect-pin, expect-rate";
constexpr std::string_view top_keys = "name, timeout, fail-text, hold, steps";
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------
// The file's bytes as UTF-8, and the bytes of a text in double quotes.

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The well-formed UTF-8 sequence at `i` (no overlong form, no surrogate, at
// most U+10FFFF); nullopt for anything else.
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned lead = byte(i);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(i + k) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

// Where the text stops being UTF-8 with lines that end in LF or CR LF, and
// why; nullopt if it never does. A NUL byte would also make the YAML reader
// take it for UTF-16 or UTF-32, and yaml-cpp's versions differ on whether a
// CR alone ends a line.
struct BadText {
  std::size_t at = 0;
  const char* what = "";
};
std::optional<BadText> first_bad_byte(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto point = decode_utf8(text, i);
    if (!point) return BadText{i, "not UTF-8"};
    if (point->value == 0) return BadText{i, "a NUL byte"};
    if (point->value == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return BadText{i, "a CR without LF"};
    // yaml-cpp skips one past the start too, and its marks no longer match the bytes.
    if (point->value == 0xFEFF) return BadText{i, "a byte-order mark after the start (write \\uFEFF in double quotes)"};
    i += point->length;
  }
  return std::nullopt;
}

std::string encode_utf8(char32_t value) {
  std::string out;
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | value >> 6);
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | value >> 12);
  } else {
    out += static_cast<char>(0xF0 | value >> 18);
  }
  for (int shift = value < 0x800 ? 0 : value < 0x10000 ? 6 : 12; value >= 0x80 && shift >= 0; shift -= 6) {
    out += static_cast<char>(0x80 | ((value >> shift) & 0x3F));
  }
  return out;
}

// A character of a scalar's value past ASCII, as its source wrote it.
struct Written {
  char32_t value = 0;
  bool byte = false;   // by \xNN: the byte itself, not the character's UTF-8
  bool named = false;  // by \N or \_, which yaml-cpp before 0.8 gives as the one byte 0x85 or 0xA0
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters past ASCII of the double-quoted scalar whose opening quote
// is at `open`, in order, each marked if a \xNN escape wrote it; the YAML
// reader gives them as UTF-8 in the same order (its line folding only
// changes ASCII). nullopt for a source that does not scan.
std::optional<std::vector<Written>> written_in_double_quotes(std::string_view source, std::size_t open) {
  std::vector<Written> out;
  for (std::size_t i = open + 1; i < source.size();) {
    const char c = source[i];
    if (c == '"') return out;
    if (c != '\\') {
      const auto point = decode_utf8(source, i);
      if (!point) return std::nullopt;
      if (point->value >= 0x80) out.push_back({point->value, false});
      i += point->length;
      continue;
    }
    if (i + 1 == source.size()) return std::nullopt;
    const char escape = source[i + 1];
    const std::size_t digits = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
    if (digits != 0) {
      if (source.size() - (i + 2) < digits) return std::nullopt;
      std::uint64_t value = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const int digit = hex_value(source[i + 2 + k]);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
      }
      if (value >= 0x80) out.push_back({static_cast<char32_t>(value), escape == 'x'});
      i += 2 + digits;
      continue;
    }
    // YAML's named escapes past ASCII; the others (\n, \", \\, an escaped
    // line break, ...) give ASCII or nothing.
    switch (escape) {
      case 'N': out.push_back({0x85, false, true}); break;
      case '_': out.push_back({0xA0, false, true}); break;
      case 'L': out.push_back({0x2028}); break;
      case 'P': out.push_back({0x2029}); break;
      default: break;
    }
    i += 2;
  }
  return out;  // the YAML reader ends a scalar that the file ends too
}

// `value` (UTF-8, as the YAML reader decoded it) with each character that a
// \xNN escape wrote as that one byte, and every other as UTF-8; nullopt if
// `written` does not match it.
std::optional<std::string> with_escaped_bytes(std::string_view value, const std::vector<Written>& written) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < value.size();) {
    const auto point = decode_utf8(value, i);
    if (!point) {
      // An older yaml-cpp's \N or \_: YAML's character all the same.
      if (next == written.size() || !written[next].named ||
          written[next].value != static_cast<unsigned char>(value[i])) {
        return std::nullopt;
      }
      out += encode_utf8(written[next++].value);
      ++i;
      continue;
    }
    if (point->value < 0x80) {
      out += value[i];
    } else {
      if (next == written.size() || written[next].value != point->value) return std::nullopt;
      if (written[next].byte) {
        out += static_cast<char>(point->value);
      } else {
        out.append(value.substr(i, point->length));
      }
      ++next;
    }
    i += point->length;
  }
  if (next != written.size()) return std::nullopt;
  return out;
}

bool is_blank_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == ','; }
// What the YAML reader takes into a tag (a % escape's hex digits among them).
bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-#;/?:@&=+$_.~*'()%").find(c) != std::string_view::npos;
}

// ---------------------------------------------------------------------------

// Reads one file's nodes, each error with the file and the node's line.
class Reader {
 public:
  Reader(std::string file, std::string_view source) : file_(std::move(file)), source_(source) {}

  std::string where(const YAML::Node& node) const {
    const auto mark = node.Mark();
    return mark.is_null() ? file_ : file_ + ":" + std::to_string(mark.line + 1);
  }
  static std::string line_of(const YAML::Node& node) {
    const auto mark = node.Mark();
    return mark.is_null() ? "?" : std::to_string(mark.line + 1);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
    throw ScenarioError(where(node) + ": " + what);
  }

  std::string scalar(const YAML::Node& node, const std::string& key) const {
    if (!node.IsScalar()) fail(node, key + ": a single value, not a list or map");
    return node.Scalar();
  }
  // A name, for messages and the JUnit file: the characters as YAML reads them.
  std::string name(const YAML::Node& node, const std::string& key) const {
    auto value = scalar(node, key);
    if (value.empty()) fail(node, key + ": an empty text");
    if (value.size() > max_text_bytes) fail(node, key + ": longer than " + std::to_string(max_text_bytes) + " bytes");
    return value;
  }
  // Serial bytes: as YAML reads the text, but \xNN in double quotes is that
  // one byte, as on the command line (YAML's own reading is the character
  // U+00NN, two bytes of UTF-8 from 0x80 on). `at` is where it is used, for
  // the message when the texts add up to too much (an alias's node is the
  // anchor's).
  std::string text(const YAML::Node& node, const std::string& key, const YAML::Node& at) {
    const auto value = bytes(node, key, scalar(node, key));
    if (value.empty()) fail(node, key + ": an empty text");
    if (value.size() > max_text_bytes) fail(node, key + ": longer than " + std::to_string(max_text_bytes) + " bytes");
    texts_bytes_ += value.size();
    if (texts_bytes_ > max_texts_bytes) {
      fail(at, key + ": the texts add up to more than " + std::to_string(max_texts_bytes) + " bytes");
    }
    return value;
  }
  Ticks duration(const YAML::Node& node, const std::string& key) const {
    const auto value = scalar(node, key);
    const auto ticks = parse_duration(value);
    if (!ticks) fail(node, key + ": bad time " + printable(value, 40) + " (a number with s, ms or us: 50ms)");
    if (*ticks > max_duration) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%.0f s", max_run_seconds);
      fail(node, key + ": " + printable(value, 40) + " is longer than " + limit + ", the longest run");
    }
    return *ticks;
  }
  double number(const YAML::Node& node, const std::string& key) const { return number(node, scalar(node, key), key); }
  // `value` is the node's text, or the part of it that is the number.
  double number(const YAML::Node& node, const std::string& value, const std::string& key) const {
    double x = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), x);
    if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(x) || x < 0) {
      fail(node, key + ": not a number >= 0: " + printable(value, 40));
    }
    return x;
  }

  // Each pin once; aliases of one map count each time they are read (`at`
  // is where, as for a text).
  PinLevels pins(const YAML::Node& node, const std::string& key, const YAML::Node& at) {
    if (!node.IsMap() || node.size() == 0) fail(node, key + ": a map of pins to levels: { PF4: 0 }");
    if (node.size() > max_pins_per_map) {
      fail(node, key + ": more than " + std::to_string(max_pins_per_map) + " pins (each at most once)");
    }
    PinLevels out;
    std::vector<YAML::Node> keys;
    for (const auto& entry : node) {
      const auto name = scalar(entry.first, key);
      const auto pin = find_pin(name);
      if (!pin) fail(entry.first, key + ": unknown pin " + printable(name, 16) + " (" + pin_ranges() + ")");
      for (std::size_t i = 0; i < out.levels.size(); ++i) {
        if (out.levels[i].first == *pin) {
          fail(entry.first, key + ": " + name + " twice (first at line " + line_of(keys[i]) + ")");
        }
      }
      const auto level = scalar(entry.second, key + " " + name);
      if (level != "0" && level != "1") fail(entry.second, key + " " + name + ": level 0 or 1, not " + printable(level, 16));
      out.levels.emplace_back(*pin, level == "1");
      keys.push_back(entry.first);
    }
    pin_levels_ += out.levels.size();
    if (pin_levels_ > max_pin_levels) {
      fail(at, key + ": the pin maps add up to more than " + std::to_string(max_pin_levels) + " levels");
    }
    return out;
  }

  // "AINn=SOURCE", or the source alone for AIN0.
  SetInput input(const YAML::Node& node, const std::filesystem::path& base, bool open_files) const {
    const std::string text = scalar(node, "set-input");
    unsigned ain = 0;
    std::string value;
    try {
      const auto [channel, source] = split_channel(text);
      ain = channel;
      value = source;
    } catch (const std::exception& e) {
      fail(node, std::string("set-input: ") + e.what());
    }
    // Files of an input are found beside the scenario.
    bool file = false;
    for (const std::string_view form : {"csv:", "counts:"}) {
      if (value.starts_with(form)) {
        file = true;
        const std::filesystem::path path(value.substr(form.size()));
        if (path.is_relative()) value = std::string(form) + (base / path).string();
      }
    }
    if (file && !open_files) return {ain, value, nullptr};
    std::shared_ptr<AnalogInput> opened;
    try {
      opened = make_analog_input(value);
    } catch (const std::exception& e) {
      fail(node, std::string("set-input: ") + e.what());
    }
    return {ain, value, std::move(opened)};
  }

  ExpectRate rate(const YAML::Node& node) const {
    if (!node.IsMap()) fail(node, "expect-rate: a map: { lines_per_s: 159.8, within: 0.5% }");
    ExpectRate out;
    std::optional<YAML::Node> rate_key, within_key;
    for (const auto& entry : node) {
      const auto key = scalar(entry.first, "expect-rate");
      if (key != "lines_per_s" && key != "within") {
        fail(entry.first, "expect-rate: unknown key " + printable(key, 24) + " (lines_per_s, within)");
      }
      auto& seen = key == "lines_per_s" ? rate_key : within_key;
      if (seen) fail(entry.first, "expect-rate: " + key + " twice (first at line " + line_of(*seen) + ")");
      seen = entry.first;
      if (key == "lines_per_s") {
        out.lines_per_s = number(entry.second, "expect-rate lines_per_s");
      } else {
        auto value = scalar(entry.second, "expect-rate within");
        out.relative = value.ends_with('%');
        if (out.relative) value.pop_back();
        out.within = number(entry.second, value, "expect-rate within");
        if (out.relative) out.within /= 100;
      }
    }
    if (!rate_key || !within_key) fail(node, "expect-rate: needs lines_per_s and within");
    return out;
  }

  Step step(const YAML::Node& node, const std::filesystem::path& base, bool open_files) {
    if (!node.IsMap() || node.size() != 1) fail(node, "a step is a map of one key: " + std::string(step_kinds));
    const auto entry = *node.begin();
    const auto kind = scalar(entry.first, "step");
    const auto& value = entry.second;
    Step s{Delay{}, where(entry.first)};
    if (kind == "set-input") {
      s.action = input(value, base, open_files);
    } else if (kind == "wait-serial") {
      s.action = WaitSerial{text(value, kind, entry.first)};
    } else if (kind == "expect-serial") {
      s.action = ExpectSerial{text(value, kind, entry.first)};
    } else if (kind == "delay") {
      s.action = Delay{duration(value, kind)};
    } else if (kind == "set-pin") {
      s.action = SetPin{pins(value, kind, entry.first)};
    } else if (kind == "expect-pin") {
      s.action = ExpectPin{pins(value, kind, entry.first)};
    } else if (kind == "expect-rate") {
      s.action = rate(value);
    } else {
      fail(entry.first, "unknown step " + printable(kind, 24) + " (" + std::string(step_kinds) + ")");
    }
    return s;
  }

 private:
  // The value's bytes, the escapes of a double-quoted scalar read from the
  // source at the node's mark (after its anchor and tag, if any).
  std::string bytes(const YAML::Node& node, const std::string& key, const std::string& value) const {
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return value;
    }
    const auto mark = node.Mark();
    // An alias is the same node: its source, however long, is read once.
    if (const auto known = read_.find(mark.pos); known != read_.end()) return known->second;
    auto out = read_bytes(node, value);
    if (!out) fail(node, key + ": cannot tell how this text's characters were written");
    return read_[mark.pos] = std::move(*out);
  }

  // nullopt if the source at the node's mark is no scalar that gives `value`.
  std::optional<std::string> read_bytes(const YAML::Node& node, const std::string& value) const {
    const auto mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(mark.pos);
    bool properties = false;
    for (;;) {
      while (i < source_.size() && is_blank_or_break(source_[i])) ++i;
      if (i < source_.size() && source_[i] == '#') {
        while (i < source_.size() && source_[i] != '\n') ++i;
      } else if (i < source_.size() && source_[i] == '&') {
        properties = true;
        // An anchor's name is anything up to a blank, a break or a flow indicator (a quote too).
        while (i < source_.size() && !is_blank_or_break(source_[i]) && !is_flow_indicator(source_[i])) ++i;
      } else if (i < source_.size() && source_[i] == '!') {
        // A tag: !<verbatim>, or its characters, a second ! and more of them.
        properties = true;
        ++i;
        if (i < source_.size() && source_[i] == '<') {
          while (i < source_.size() && source_[i] != '>') ++i;
          if (i < source_.size()) ++i;
        } else {
          while (i < source_.size() && is_tag_char(source_[i])) ++i;
          if (i < source_.size() && source_[i] == '!') ++i;
          while (i < source_.size() && is_tag_char(source_[i])) ++i;
        }
      } else {
        break;
      }
    }
    const char opening = i < source_.size() ? source_[i] : '\0';
    if (opening != '"') {
      // Single quotes, a block scalar or a plain one: no escapes. (The
      // YAML reader tags all but a plain one "!", as it does one tagged "!".)
      if (opening != '\'' && opening != '|' && opening != '>' && node.Tag() == "!" && !properties) return std::nullopt;
      return value;
    }
    const auto written = written_in_double_quotes(source_, i);
    if (!written) return std::nullopt;
    return with_escaped_bytes(value, *written);
  }

  std::string file_;
  std::string_view source_;
  mutable std::map<int, std::string> read_;  // by the scalar's position in the source
  std::size_t texts_bytes_ = 0;
  std::size_t pin_levels_ = 0;
};

// Stops at the start of a second document, with its mark.
class DocumentCounter final : public YAML::EventHandler {
 public:
  struct Second {
    YAML::Mark mark;
  };
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ == 2) throw Second{mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  int documents_ = 0;
};

// The one document of `text`.
YAML::Node load_document(const std::string& file, const std::string& text) {
  const auto at = [&](const YAML::Mark& mark) { return file + ":" + std::to_string(mark.line + 1) + ": "; };
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    try {
      while (parser.HandleNextDocument(counter)) {
      }
    } catch (const DocumentCounter::Second& second) {
      throw ScenarioError(at(second.mark) + "a second YAML document (a scenario file holds one)");
    }
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw ScenarioError(at(e.mark) + e.msg);
  }
}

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

Scenario parse_scenario(std::string_view text, const std::string& file, const std::filesystem::path& base,
                        bool open_input_files) {
  if (text.size() > max_file_bytes) throw ScenarioError(file + ": larger than 1 MiB");
  // The YAML reader skips a byte-order mark: the marks it gives count from after it.
  if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
  if (const auto bad = first_bad_byte(text)) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad->at), '\n');
    throw ScenarioError(file + ":" + std::to_string(line) + ": " + bad->what +
                        " (a scenario is UTF-8 text in lines that end in LF or CR LF; a byte of a serial text is "
                        "written \\xNN in double quotes)");
  }
  const std::string source(text);
  const YAML::Node root = load_document(file, source);
  Reader reader(file, source);
  if (!root.IsMap()) reader.fail(root, "a scenario is a map of " + std::string(top_keys));
  Scenario scenario;
  scenario.file = file;
  scenario.name = std::filesystem::path(file).stem().string();
  std::vector<std::pair<std::string, YAML::Node>> keys;  // each once
  try {
    for (const auto& entry : root) {
      const auto key = reader.scalar(entry.first, "key");
      const auto& value = entry.second;
      for (const auto& [seen, node] : keys) {
        if (seen == key) {
          reader.fail(entry.first, key + ": a second time (first at line " + Reader::line_of(node) + ")");
        }
      }
      keys.emplace_back(key, entry.first);
      if (key == "name") {
        scenario.name = reader.name(value, key);
      } else if (key == "timeout") {
        scenario.timeout = reader.duration(value, key);
      } else if (key == "fail-text") {
        if (value.IsSequence()) {
          if (value.size() > max_fail_texts) reader.fail(value, key + ": more than " + std::to_string(max_fail_texts));
          for (const auto& item : value) scenario.fail_texts.push_back(reader.text(item, key, entry.first));
        } else {
          scenario.fail_texts.push_back(reader.text(value, key, entry.first));
        }
      } else if (key == "hold") {
        scenario.hold = reader.pins(value, key, entry.first);
      } else if (key == "steps") {
        if (!value.IsSequence() || value.size() == 0) reader.fail(value, "steps: a list of steps");
        if (value.size() > max_steps) reader.fail(value, "steps: more than " + std::to_string(max_steps));
        for (const auto& step : value) scenario.steps.push_back(reader.step(step, base, open_input_files));
      } else {
        reader.fail(entry.first, "unknown key " + printable(key, 24) + " (" + std::string(top_keys) + ")");
      }
    }
  } catch (const YAML::Exception& e) {
    throw ScenarioError(file + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (scenario.steps.empty()) reader.fail(root, "no steps");
  return scenario;
}

Scenario load_scenario(const std::filesystem::path& file) {
  return parse_scenario(read_capped(file), file.string(), file.parent_path());
}

}  // namespace vboard::ci
