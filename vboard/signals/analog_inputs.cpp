/*
 * Turns --input texts into sources of 12-bit counts. make_analog_inputs takes the values one by
 * one, split_channel separates the channel prefix, and make_analog_input picks the source by the
 * kind in front of the colon. AnalogInputs then passes each sample to its channel's source. Sine,
 * ramp, constant and trace work in volts and go through volts_to_count; the others yield counts
 * directly. Noise and count lists advance with every call and ignore the time, so for them the
 * number of calls decides the result. Bad text or file contents end in std::invalid_argument while
 * the sources are built, not while they are sampled.
 */
#include "analog_inputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "input_file.h"

namespace vboard {

// Half scale shows the rounding: 1.65 V is 2047.5 counts and gives 2048.
std::uint16_t volts_to_count(double volts) {
  const double count = volts / full_scale_volts * max_count;
  // The test is negated because NaN fails every comparison: written as count <= 0 it would let NaN
  // through to the integer cast below, which is undefined for it. Both limits have to be applied
  // before that cast.
  if (!(count > 0)) return 0;  // NaN as well
  if (count >= max_count) return max_count;
  // std::round (half away from zero) done by hand, once per conversion: in
  // this range the truncation and the fraction left are exact.
  const auto whole = static_cast<std::uint16_t>(count);
  // count is below 4095 here, so whole is at most 4094 and the increment cannot pass max_count.
  return count - whole >= 0.5 ? static_cast<std::uint16_t>(whole + 1) : whole;
}

namespace {

// The result is a view into `text`, empty when there is nothing but blanks. Because '\r' counts as
// a blank, files with CRLF line ends parse like any other.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Finite numbers only: "nan" and "inf" are not voltages or times.
std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  double value = 0;
  // from_chars skips no leading blanks, hence the trim, and stops at the first character it cannot
  // use. Comparing `end` with the end of the text is what refuses "3.3V".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A minus sign is refused for an unsigned type, and a value too large for it is an error instead
// of wrapping: 65536 as uint16_t gives nullopt.
template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  text = trim(text);
  Unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives at least one field, so callers may use element 0 unchecked: empty text yields one empty
// field, and "1,,3" yields "1", "" and "3". The fields are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

// Being [[noreturn]], it lets callers dereference an optional right after the check. Errors found
// in a file pass show_forms = false, since there the option itself was well formed.
[[noreturn]] void reject(std::string_view input, const std::string& what, bool show_forms = true) {
  std::string message = "--input " + posix::quote_prefix(input, 200) + ": " + what;
  if (show_forms) message += " (accepted forms: " + std::string(input_forms) + ")";
  throw std::invalid_argument(message);
}

// Zero is refused along with negative numbers; Ramp divides by the value it gets from here.
double positive(std::string_view input, std::string_view name, std::string_view text) {
  const auto value = parse_double(text);
  if (!value || *value <= 0) {
    reject(input, std::string(name) + " " + posix::quote_prefix(text) + " is not a positive number");
  }
  return *value;
}

// Takes any finite number, also outside 0..3.3 V: the clamp comes later, in volts_to_count, so a
// sine may be cut off at the limits on purpose.
double volts(std::string_view input, std::string_view name, std::string_view text) {
  const auto value = parse_double(text);
  if (!value) reject(input, std::string(name) + " " + posix::quote_prefix(text) + " is not a voltage");
  return *value;
}

// The fractional part of x >= 0: exact, as fmod(x, 1.0) is, at a fraction of its cost (once per conversion).
// Below 2^52 the truncation through an integer is floor's result in two
// instructions (std::floor is a long sequence without SSE4.1).
double fraction(double x) {
  // From 2^52 on a double has no fractional bits left, so the floor path returns 0 there. The
  // bound also keeps the cast within the range of int64_t.
  if (x >= 0 && x < 0x1p52) return x - static_cast<double>(static_cast<std::int64_t>(x));
  return x - std::floor(x);
}

// The fraction of the current period reached at `time`. Whole seconds and
// the rest apart keep whole-hertz periods exact however long the run.
double phase(Ticks time, double hz) {
  // Only the fraction of the whole seconds' periods is kept, so the large part of the product is
  // gone before the small remainder is added.
  const double whole = fraction(static_cast<double>(time / ticks_per_second) * hz);
  const double rest = static_cast<double>(time % ticks_per_second) * hz / static_cast<double>(ticks_per_second);
  // The sum can reach 1 or more and needs a second reduction: 1.5 Hz at 1.5 s gives whole 0.5 and
  // rest 0.75, and 1.25 becomes phase 0.25.
  return fraction(whole + rest);
}

// Converts once, at construction; each sample returns the stored count.
class Constant final : public AnalogInput {
 public:
  explicit Constant(double volts) : count_(volts_to_count(volts)) {}
  std::optional<std::uint16_t> sample(Ticks) override { return count_; }

 private:
  std::uint16_t count_;
};

// Starts in the middle and rises. With the default 0..3.3 V both middle and amplitude are 1.65, so
// time 0 gives count 2048 and the peak comes a quarter period later.
class Sine final : public AnalogInput {
 public:
  Sine(double hz, double low, double high) : hz_(hz), middle_((low + high) / 2), amplitude_((high - low) / 2) {}
  std::optional<std::uint16_t> sample(Ticks time) override {
    return volts_to_count(middle_ + amplitude_ * std::sin(2 * std::numbers::pi * phase(time, hz_)));
  }

 private:
  double hz_, middle_, amplitude_;
};

// A sawtooth: it climbs from 0 and falls back to 0 at each period's end. With 2 seconds per
// period, time 0.5 s is phase 0.25, or 0.825 V, or count 1024.
class Ramp final : public AnalogInput {
 public:
  explicit Ramp(double seconds) : hz_(1 / seconds) {}
  std::optional<std::uint16_t> sample(Ticks time) override {
    return volts_to_count(full_scale_volts * phase(time, hz_));
  }

 private:
  double hz_;
};

// Low for the first half of each period and high for the second, so a run starts at 0.
class Square final : public AnalogInput {
 public:
  explicit Square(double hz) : hz_(hz) {}
  std::optional<std::uint16_t> sample(Ticks time) override {
    return phase(time, hz_) < 0.5 ? 0 : max_count;
  }

 private:
  double hz_;
};

// mt19937's sequence is fixed by the standard; the top 12 bits of each word
// are uniform over the counts, which no library's distribution can change.
class Noise final : public AnalogInput {
 public:
  explicit Noise(std::uint32_t seed) : generator_(seed) {}
  std::optional<std::uint16_t> sample(Ticks) override {
    // Shifting a 32-bit word right by 20 leaves 12 bits, 0..4095, which needs no scaling or clamp.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(generator_()) >> 20);
  }

 private:
  std::mt19937 generator_;
};

// One data line of a csv: file. The voltage is kept unclamped, so a line from -3.3 V to 3.3 V
// still crosses 0 V halfway.
struct Point {
  double time_s;
  double volts;
};

// Joins the points by straight lines, holding the first voltage before the first point and the
// last one after the end. front() and back() rely on the list not being empty, which load_trace
// checks.
class Trace final : public AnalogInput {
 public:
  explicit Trace(std::vector<Point> points) : points_(std::move(points)) {}
  std::optional<std::uint16_t> sample(Ticks time) override {
    const double s = to_seconds(time);
    if (s <= points_.front().time_s) return volts_to_count(points_.front().volts);
    if (s >= points_.back().time_s) return volts_to_count(points_.back().volts);
    // Finds the first point strictly later than s. The two returns above leave only times strictly
    // between the first and last point, so `next` is neither begin() nor end() and has a
    // predecessor.
    const auto next = std::upper_bound(points_.begin(), points_.end(), s,
                                       [](double t, const Point& p) { return t < p.time_s; });
    const Point& a = *std::prev(next);
    const Point& b = *next;
    // a.time_s <= s < b.time_s, so the divisor is positive even where two points share a time;
    // such a pair makes a step. Between (1 s, 0 V) and (3 s, 2 V), time 2 s gives 1 V, count 1241.
    return volts_to_count(a.volts + (b.volts - a.volts) * (s - a.time_s) / (b.time_s - a.time_s));
  }

 private:
  std::vector<Point> points_;  // non-empty, time never decreasing
};

// Hands out one count per call, whatever the time.
class CountList final : public AnalogInput {
 public:
  explicit CountList(std::vector<std::uint16_t> counts) : counts_(std::move(counts)) {}
  std::optional<std::uint16_t> sample(Ticks) override {
    // nullopt means the list is used up, and every later call gives it again because next_ stays
    // at the end.
    if (next_ == counts_.size()) return std::nullopt;
    return counts_[next_++];
  }

 private:
  std::vector<std::uint16_t> counts_;
  std::size_t next_ = 0;
};

// Reads `file` whole, up to max_file_bytes, and hands each line and its number to `take`.
template <typename Take>
void for_each_line(std::string_view input, const std::string& file, Take take) {
  std::string text;
  try {
    text = posix::read_file(file, max_file_bytes);
  } catch (const posix::InputError& e) {
    // A file that cannot be read is reported as a bad option, so callers handle one exception
    // type.
    reject(input, e.what(), false);
  }
  std::string_view rest = text;
  // Numbers start at 1 and include blank lines, so they match a text editor's. The lines are views
  // into `text` and must not be kept after `take` returns.
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    take(rest.substr(0, end), number);
    // A final newline leaves `rest` empty and so adds no extra line; a last line without one is
    // still handed over.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

std::string at_line(const std::string& file, std::size_t number) {
  return file + ":" + std::to_string(number) + ": ";
}

std::unique_ptr<AnalogInput> load_trace(std::string_view input, const std::string& file) {
  std::vector<Point> points;
  bool header_allowed = true;
  for_each_line(input, file, [&](std::string_view line, std::size_t number) {
    // Returns before header_allowed is touched, so blank lines above a header do not use up its
    // allowance.
    if (trim(line).empty()) return;
    const auto fields = split(line, ',');
    const auto time_s = fields.size() == 2 ? parse_double(fields[0]) : std::nullopt;
    const auto v = fields.size() == 2 ? parse_double(fields[1]) : std::nullopt;
    // The first non-blank line, header or data, clears the flag. One unparsable line is therefore
    // accepted at the top and refused anywhere later.
    const bool header = std::exchange(header_allowed, false);
    if (time_s && v) {
      // Equal times pass and only a step back is refused: the binary search in Trace needs this
      // order.
      if (!points.empty() && *time_s < points.back().time_s) {
        char time[32];
        std::snprintf(time, sizeof time, "%.9g", *time_s);
        reject(input, at_line(file, number) + "time " + time + " is earlier than the line before", false);
      }
      points.push_back({*time_s, *v});
    } else if (!header) {
      reject(input, at_line(file, number) + "expected time_s,volts, got " + posix::quote_prefix(trim(line)), false);
    }
  });
  if (points.empty()) reject(input, file + ": no time_s,volts lines", false);
  return std::make_unique<Trace>(std::move(points));
}

std::unique_ptr<AnalogInput> load_counts(std::string_view input, const std::string& file) {
  std::vector<std::uint16_t> counts;
  for_each_line(input, file, [&](std::string_view line, std::size_t number) {
    // '#' starts a comment that runs to the end of the line. Without one, find gives npos and
    // substr keeps the whole line.
    const auto text = trim(line.substr(0, line.find('#')));
    if (text.empty()) return;
    const auto count = parse_unsigned<std::uint16_t>(text);
    // Parsing refuses what does not fit 16 bits; the second test refuses 4096..65535.
    if (!count || *count > max_count) {
      reject(input, at_line(file, number) + posix::quote_prefix(text) + " is not a count 0.." +
                       std::to_string(max_count), false);
    }
    counts.push_back(*count);
  });
  if (counts.empty()) reject(input, file + ": no counts", false);
  return std::make_unique<CountList>(std::move(counts));
}

}  // namespace

std::unique_ptr<AnalogInput> make_analog_input(std::string_view input) {
  // The first colon ends the kind, so a file name may hold further colons.
  const auto colon = input.find(':');
  if (colon == std::string_view::npos) reject(input, "missing ':' after the kind of input");
  const auto kind = input.substr(0, colon);
  const auto rest = input.substr(colon + 1);
  const auto args = split(rest, ',');
  // An empty argument still counts as one: "const:" passes this check and is refused by volts()
  // instead.
  const auto expect_args = [&](std::size_t n, std::string_view form) {
    if (args.size() != n) reject(input, "expected " + std::string(form));
  };

  if (kind == "const") {
    expect_args(1, "const:VOLTS");
    return std::make_unique<Constant>(volts(input, "VOLTS", args[0]));
  }
  if (kind == "sine") {
    if (args.size() != 1 && args.size() != 3) reject(input, "expected sine:HZ or sine:HZ,LOW,HIGH");
    const double hz = positive(input, "HZ", args[0]);
    const double low = args.size() == 3 ? volts(input, "LOW", args[1]) : 0.0;
    const double high = args.size() == 3 ? volts(input, "HIGH", args[2]) : full_scale_volts;
    // Equal limits are accepted and give a flat line.
    if (low > high) reject(input, "LOW is above HIGH");
    return std::make_unique<Sine>(hz, low, high);
  }
  if (kind == "ramp") {
    expect_args(1, "ramp:SECONDS");
    return std::make_unique<Ramp>(positive(input, "SECONDS", args[0]));
  }
  if (kind == "square") {
    expect_args(1, "square:HZ");
    return std::make_unique<Square>(positive(input, "HZ", args[0]));
  }
  if (kind == "noise") {
    expect_args(1, "noise:SEED");
    const auto seed = parse_unsigned<std::uint32_t>(args[0]);
    if (!seed) reject(input, "SEED " + posix::quote_prefix(args[0]) + " is not a whole number 0..4294967295");
    return std::make_unique<Noise>(*seed);
  }
  if (kind == "csv" || kind == "counts") {
    if (rest.empty()) reject(input, "missing FILE after " + std::string(kind) + ":");
    // Uses `rest`, not `args`, so commas in a file name survive.
    const std::string file(rest);
    return kind == "csv" ? load_trace(input, file) : load_counts(input, file);
  }
  reject(input, "unknown kind " + posix::quote_prefix(kind));
}

// Replaces a source already set; at() throws std::out_of_range for a channel that does not exist.
void AnalogInputs::set(unsigned ain, std::unique_ptr<AnalogInput> source) { sources_.at(ain) = std::move(source); }

std::optional<std::uint16_t> AnalogInputs::sample(unsigned ain, Ticks time) {
  // An open channel must give 0 and not nullopt, which would look like a count list that has run
  // out.
  if (!drives(ain)) return 0;
  return sources_[ain]->sample(time);
}

std::pair<unsigned, std::string_view> split_channel(std::string_view input) {
  // A prefix ends at '=' before any ':' (a file name may hold '=').
  const auto equals = input.find('=');
  // npos is the largest value, so without a colon the '=' still ends a prefix. In "csv:a=b.csv"
  // the '=' comes after the colon and belongs to the file name.
  if (equals == std::string_view::npos || equals > input.find(':')) return {0, input};
  const auto channel = trim(input.substr(0, equals));
  // The size test leaves "AIN" without a number as nullopt, which is rejected below.
  const auto number =
      channel.size() > 3 && channel.substr(0, 3) == "AIN" ? parse_unsigned<unsigned>(channel.substr(3)) : std::nullopt;
  if (!number || *number >= AnalogInput::channels) {
    throw std::invalid_argument("--input \"" + std::string(input.substr(0, 80)) + "\": channel \"" +
                                std::string(channel.substr(0, 16)) + "\" is not AIN0..AIN11 (accepted forms: " +
                                std::string(channel_forms) + "; SOURCE " + std::string(input_forms) + ")");
  }
  return {*number, input.substr(equals + 1)};
}

std::unique_ptr<AnalogInputs> make_analog_inputs(const std::vector<std::string>& inputs, std::string_view fallback) {
  auto all = std::make_unique<AnalogInputs>();
  for (const auto& input : inputs) {
    const auto [ain, source] = split_channel(input);
    // A value without a prefix means AIN0, so two such values collide here as well.
    if (all->drives(ain)) {
      throw std::invalid_argument("--input \"" + input.substr(0, 80) + "\": AIN" + std::to_string(ain) +
                                  " is given a source twice");
    }
    all->set(ain, make_analog_input(source));
  }
  // Comes after the loop, so the fallback never counts as a second source for AIN0.
  if (!all->drives(0)) all->set(0, make_analog_input(fallback));
  return all;
}

}  // namespace vboard
