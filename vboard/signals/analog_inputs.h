// The voltage sources the board can put on AIN0, chosen by the command line's
// --input values: waveforms computed from virtual time, recorded traces, or a
// fixed list of counts that ends the run when it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "analog_input.h"

namespace vboard {

inline constexpr double full_scale_volts = 3.3;  // VREFP on the evaluation board
inline constexpr std::uint16_t max_count = 4095;

// The largest csv: or counts: file: millions of conversions, hours of the
// stream, in a bounded heap.
inline constexpr std::size_t max_file_bytes = 16 * 1024 * 1024;

// A slow sweep over the whole range, so that a run without --input shows every digit count.
inline constexpr std::string_view default_input = "sine:0.5";

// For help texts and error messages.
inline constexpr std::string_view input_forms =
    "const:VOLTS | sine:HZ[,LOW,HIGH] | ramp:SECONDS | square:HZ | noise:SEED | csv:FILE | counts:FILE";

// round(volts / 3.3 * 4095), clamped to 0..4095; NaN gives 0.
std::uint16_t volts_to_count(double volts);

// Throws std::invalid_argument naming the bad part of `input` (or the file and
// line) and listing input_forms.
std::unique_ptr<AnalogInput> make_analog_input(std::string_view input);

}  // namespace vboard
