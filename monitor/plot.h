// The --plot file: the captured signal over time, drawn with cairo as PNG or
// SVG when the run ends, from a capped history of the readings.
#pragma once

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

enum class PlotFormat { png, svg };
// By the file name's extension (.png or .svg, any case).
std::optional<PlotFormat> plot_format(const std::string& path);

// Throws Failure(Exit::output_error) naming the file. A FIFO, or a slow
// reader of one, is waited for until `stop` is requested.
void write_plot(const std::string& path, const SignalHistory& history, const std::string& title, double vref,
                posix::StopSource stop = {});

}  // namespace adcmon
