// The voltage sources the board can put on AIN0..AIN11, chosen by the
// command line's --input values: waveforms computed from virtual time,
// recorded traces, or a fixed list of counts that ends the run when it runs out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// For help texts and error messages: the channel prefix.
inline constexpr std::string_view channel_forms = "[AINn=]SOURCE, n 0..11; no prefix: AIN0";

// One source, on AIN0. Throws std::invalid_argument naming the bad part of
// `input` (or the file and line) and listing input_forms.
std::unique_ptr<AnalogInput> make_analog_input(std::string_view input);

// A source per channel; a channel without one is open and reads 0.
class AnalogInputs final : public AnalogInput {
 public:
  void set(unsigned ain, std::unique_ptr<AnalogInput> source);  // ain < channels
  std::optional<std::uint16_t> sample(Ticks time) override { return sample(0, time); }
  std::optional<std::uint16_t> sample(unsigned ain, Ticks time) override;
  bool drives(unsigned ain) const override { return ain < channels && sources_[ain] != nullptr; }

 private:
  std::array<std::unique_ptr<AnalogInput>, channels> sources_;
};

// "AIN3=sine:2" -> {3, "sine:2"}; without a prefix {0, input}. Throws
// std::invalid_argument naming the option's value and listing channel_forms.
std::pair<unsigned, std::string_view> split_channel(std::string_view input);

// The --input values, each "[AINn=]SOURCE"; AIN0 gets `fallback` unless one
// names it. Throws std::invalid_argument naming the option's value, for a
// bad channel (listing channel_forms), a channel given twice, or a bad source.
std::unique_ptr<AnalogInputs> make_analog_inputs(const std::vector<std::string>& inputs,
                                                 std::string_view fallback = default_input);

}  // namespace vboard
