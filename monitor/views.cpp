#include "views.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace adcmon {

void Stats::add(Clock::time_point time, std::uint16_t value) {
  if (count_ == 0) {
    min_ = max_ = value;
  } else {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }
  ++count_;
  sum_ += value;
  last_ = value;
  times_.push(time);
  recent_.push(value);
}

double Stats::rate(Clock::time_point now) const {
  const auto window_start = now - std::chrono::seconds(1);
  std::size_t in_window = 0;
  Clock::time_point oldest = now;
  for (std::size_t i = times_.size(); i-- > 0;) {
    if (times_[i] <= window_start) break;
    oldest = times_[i];
    ++in_window;
  }
  // Intervals, not readings, over the time they span up to now: right from
  // the first reading on, and decaying once the stream stops.
  const std::chrono::duration<double> span = now - oldest;
  if (in_window < 2 || span.count() <= 0) return 0.0;
  return static_cast<double>(in_window - 1) / span.count();
}

std::string Stats::sparkline(std::size_t bars) const {
  static constexpr std::array<std::string_view, 8> levels = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const std::size_t first = recent_.size() - std::min(bars, recent_.size());
  if (first == recent_.size()) return {};
  std::uint16_t lo = recent_[first];
  std::uint16_t hi = recent_[first];
  for (std::size_t i = first + 1; i < recent_.size(); ++i) {
    lo = std::min(lo, recent_[i]);
    hi = std::max(hi, recent_[i]);
  }
  std::string line;
  for (std::size_t i = first; i < recent_.size(); ++i) {
    // A flat signal sits in the middle rather than looking like zero.
    const std::size_t level = hi == lo ? 3 : ((recent_[i] - lo) * 14u / (hi - lo) + 1) / 2;  // rounded
    line += levels[level];
  }
  return line;
}

namespace {

template <typename... Args>
std::string formatted(const char* format, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The first form narrower than `columns`; else the last one cut to fit (ASCII only).
std::string fitting(const std::vector<std::string>& forms, std::size_t columns) {
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  for (const auto& form : forms) {
    if (form.size() <= room) return form;
  }
  return forms.back().substr(0, room);
}

}  // namespace

std::string status_text(const Stats& stats, std::uint64_t bad_lines, double vref, Clock::time_point now,
                        std::size_t columns) {
  const auto bad = static_cast<unsigned long long>(bad_lines);
  if (stats.count() == 0) {
    return fitting({formatted("waiting for readings   %llu bad lines", bad), formatted("waiting  %llu bad", bad)},
                   columns) +
           "\n";
  }
  const auto last = static_cast<unsigned>(stats.last());
  const double volts = volts_at_pe3(stats.last(), vref);
  const auto lo = static_cast<unsigned>(stats.min());
  const auto hi = static_cast<unsigned>(stats.max());
  const double rate = stats.rate(now);
  // From the fullest to the reading alone: what goes first is what matters least.
  const std::string first = fitting(
      {formatted("%5u %7.4f V   min %u  mean %.1f  max %u   %6.1f lines/s   %llu bad", last, volts, lo, stats.mean(),
                 hi, rate, bad),
       formatted("%u %.4f V  min %u mean %.1f max %u  %.1f/s  %llu bad", last, volts, lo, stats.mean(), hi, rate, bad),
       formatted("%u %.4f V  %.1f lines/s  %llu bad", last, volts, rate, bad),
       formatted("%u %.4f V  %.1f/s  %llu bad", last, volts, rate, bad), formatted("%u %.3f V", last, volts),
       formatted("%u", last)},
      columns);
  return first + "\n" + stats.sparkline(columns > 1 ? columns - 1 : 0);
}

std::string summary_text(const std::vector<std::string>& figures, std::optional<std::size_t> columns) {
  constexpr std::string_view prefix = "adcmon: ";
  std::string text(prefix);
  if (!columns) {
    for (std::size_t i = 0; i < figures.size(); ++i) text += (i > 0 ? ", " : "") + figures[i];
    return text + "\n";
  }
  const std::size_t room = *columns > 1 ? *columns - 1 : 0;
  std::size_t line_start = 0;  // of the line being filled, in `text`
  const auto bare = [&] { return text.size() - line_start <= prefix.size(); };
  const auto fits = [&](std::size_t size) { return text.size() - line_start + (bare() ? 0 : 1) + size <= room; };
  const auto next_line = [&] {
    text += '\n';
    line_start = text.size();
    text.append(prefix.size(), ' ');
  };
  const auto put = [&](std::string_view piece) {
    if (!bare()) text += ' ';
    text += piece;
  };
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const std::string piece = figures[i] + (i + 1 < figures.size() ? "," : "");
    if (!fits(piece.size()) && !bare()) next_line();
    if (fits(piece.size())) {
      put(piece);
      continue;
    }
    // Longer than a line: its words as they fit, each on a line of its own at the least.
    std::string_view rest = piece;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      const auto word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      if (!fits(word.size()) && !bare()) next_line();
      put(word);
    }
  }
  return text + "\n";
}

std::size_t terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* text = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const unsigned long columns = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && columns > 0 && columns <= 10'000) return columns;
  }
  return 80;
}

StatusView::~StatusView() {
  if (drawn_) write("\n\x1b[?25h");
}

void StatusView::draw(const Stats& stats, std::uint64_t bad_lines, Clock::time_point now) {
  std::string out = drawn_ ? "\r\x1b[1A" : "\x1b[?25l";
  // Asked at every draw: the terminal may have been resized since.
  const std::string text = status_text(stats, bad_lines, vref_, now, terminal_columns(fd_));
  const auto newline = text.find('\n');
  out += text.substr(0, newline);
  out += "\x1b[K\n";
  out += text.substr(newline + 1);
  out += "\x1b[K";
  write(out);
  drawn_ = true;
}

void StatusView::clear() {
  if (!drawn_) return;
  write("\r\x1b[1A\x1b[J\x1b[?25h");
  drawn_ = false;
}

void StatusView::write(const std::string& text) const {
  // Best effort: a terminal that went away is no reason to stop recording.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace adcmon
