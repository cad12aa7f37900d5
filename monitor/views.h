// What adcmon shows of the readings: running statistics, the live status on
// a terminal (redrawn in place with ANSI escapes), and the conversion of a
// reading to the voltage at PE3.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ring_buffer.h"

namespace adcmon {

using Clock = std::chrono::steady_clock;

// The firmware sends the 12-bit count scaled by 0.8; vref is the converter's
// full scale (3.3 V on the evaluation board).
inline double volts_at_pe3(std::uint16_t value, double vref) { return value / 0.8 * vref / 4095.0; }
// The largest value the firmware sends: 4095 scaled by 0.8 and truncated.
inline constexpr std::uint16_t full_scale = 3276;

class Stats {
 public:
  static constexpr std::size_t sparkline_length = 40;

  void add(Clock::time_point time, std::uint16_t value);

  std::uint64_t count() const noexcept { return count_; }
  std::uint16_t last() const noexcept { return last_; }
  std::uint16_t min() const noexcept { return min_; }
  std::uint16_t max() const noexcept { return max_; }
  double mean() const noexcept { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_); }

  // Lines per second over the last second before `now`; falls to 0 when the stream stops.
  double rate(Clock::time_point now) const;
  // The last readings (at most `bars` of them) as ▁▂▃▄▅▆▇█, scaled to
  // their own minimum and maximum.
  std::string sparkline(std::size_t bars = sparkline_length) const;

 private:
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint16_t last_ = 0;
  std::uint16_t min_ = 0;
  std::uint16_t max_ = 0;
  RingBuffer<Clock::time_point> times_{4096};  // several seconds' worth even at 115200 baud
  RingBuffer<std::uint16_t> recent_{sparkline_length};
};

// The two status lines, without escapes, each narrower than `columns`
// (the last column stays free: a line that fills it wraps on some
// terminals): the fullest form that fits, fewer figures on a narrow one.
std::string status_text(const Stats& stats, std::uint64_t bad_lines, double vref, Clock::time_point now,
                        std::size_t columns = 80);

// The closing summary, "adcmon: " and the figures joined by ", ", with its
// newline. Without `columns` (stderr is no terminal: scripts parse it) one
// line whatever its length; with them, lines narrower than `columns`, as the
// status's are, broken between figures (a figure too long for a line of its
// own between words) and indented under the first.
std::string summary_text(const std::vector<std::string>& figures, std::optional<std::size_t> columns = std::nullopt);

// The width of the terminal on `fd` (TIOCGWINSZ), else $COLUMNS, else 80.
std::size_t terminal_columns(int fd);

// The status redrawn in place on a terminal.
class StatusView {
 public:
  StatusView(int fd, double vref) : fd_(fd), vref_(vref) {}
  ~StatusView();  // leaves the cursor, visible again, below the status
  StatusView(const StatusView&) = delete;
  StatusView& operator=(const StatusView&) = delete;

  void draw(const Stats& stats, std::uint64_t bad_lines, Clock::time_point now);
  // Takes the status off the screen so that a message can be printed in its place.
  void clear();

 private:
  void write(const std::string& text) const;

  int fd_;
  double vref_;
  bool drawn_ = false;
};

}  // namespace adcmon
