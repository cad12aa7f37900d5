// The --plot file: the captured signal over time, drawn with cairo as PNG or
// SVG when the run ends, from a capped history of the readings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "output.h"
#include "ring_buffer.h"

namespace adcmon {

struct Sample {
  float seconds;  // since the start of the run; a float is finer than a pixel for days
  std::uint16_t value;
};

// About 8 MB at most: the last hour and three quarters at 160 lines/s.
inline constexpr std::size_t plot_history_capacity = 1'000'000;
using SignalHistory = RingBuffer<Sample>;

// An axis from lo to hi with ticks at multiples of step, 1, 2 or 5 times a power of ten.
struct Axis {
  double lo;
  double hi;
  double step;

  // lo and hi rounded out to ticks.
  static Axis around(double lo, double hi);
  // For readings from lo to hi: never below 0, and ending at full scale
  // (3276) rather than at the next tick when the readings stay within it.
  static Axis for_values(double lo, double hi);
  int decimals() const;
  double at(double value, double pixels) const { return (value - lo) / (hi - lo) * pixels; }
};

// "adcmon: DEVICE, N readings from 2026-12-22 05:16:03 UTC"
std::string plot_title(const std::string& device, std::chrono::system_clock::time_point start, std::uint64_t readings);

enum class PlotFormat { png, svg };
// By the file name's extension (.png or .svg, any case).
std::optional<PlotFormat> plot_format(const std::string& path);

// Throws Failure(Exit::output_error) naming the file. A FIFO, or a slow
// reader of one, is waited for until `stop` is requested.
void write_plot(const std::string& path, const SignalHistory& history, const std::string& title, double vref,
                posix::StopSource stop = {});

}  // namespace adcmon
