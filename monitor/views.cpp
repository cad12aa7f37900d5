#include "views.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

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

std::string Stats::sparkline() const {
  static constexpr std::array<std::string_view, 8> bars = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (recent_.empty()) return {};
  std::uint16_t lo = recent_[0];
  std::uint16_t hi = recent_[0];
  for (std::size_t i = 1; i < recent_.size(); ++i) {
    lo = std::min(lo, recent_[i]);
    hi = std::max(hi, recent_[i]);
  }
  std::string line;
  for (std::size_t i = 0; i < recent_.size(); ++i) {
    // A flat signal sits in the middle rather than looking like zero.
    const std::size_t level = hi == lo ? 3 : ((recent_[i] - lo) * 14u / (hi - lo) + 1) / 2;  // rounded
    line += bars[level];
  }
  return line;
}

std::string status_text(const Stats& stats, std::uint64_t bad_lines, double vref, Clock::time_point now) {
  char line[160];
  if (stats.count() == 0) {
    std::snprintf(line, sizeof line, "waiting for readings   %llu bad lines\n",
                  static_cast<unsigned long long>(bad_lines));
    return line;
  }
  std::snprintf(line, sizeof line, "%5u %7.4f V   min %u  mean %.1f  max %u   %6.1f lines/s   %llu bad\n",
                static_cast<unsigned>(stats.last()), volts_at_pe3(stats.last(), vref),
                static_cast<unsigned>(stats.min()), stats.mean(), static_cast<unsigned>(stats.max()),
                stats.rate(now), static_cast<unsigned long long>(bad_lines));
  return line + stats.sparkline();
}

StatusView::~StatusView() {
  if (drawn_) write("\n\x1b[?25h");
}

void StatusView::draw(const Stats& stats, std::uint64_t bad_lines, Clock::time_point now) {
  std::string out = drawn_ ? "\r\x1b[1A" : "\x1b[?25l";
  const std::string text = status_text(stats, bad_lines, vref_, now);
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
