// The voltages on the converters' analog inputs AIN0..AIN11 as they see them.
#pragma once

#include <cstdint>
#include <optional>

#include "virtual_time.h"

namespace vboard {

class AnalogInput {
 public:
  static constexpr unsigned channels = 12;  // AIN0..AIN11

  virtual ~AnalogInput() = default;
  // The 12-bit count on AIN0 of a conversion finished at `time`. Called once
  // for each result the firmware reads from a converter's FIFO. nullopt: the
  // input has nothing more to give (a list of counts past its end); the run ends.
  virtual std::optional<std::uint16_t> sample(Ticks time) = 0;
  // Likewise on channel `ain` (0..11); a source of one signal is on AIN0 only.
  virtual std::optional<std::uint16_t> sample(unsigned ain, Ticks time) {
    return ain == 0 ? sample(time) : std::optional<std::uint16_t>(0);
  }
  // Whether anything is connected to channel `ain`; an open input reads 0.
  virtual bool drives(unsigned ain) const { return ain == 0; }
};

}  // namespace vboard
