// The voltage source at PE3 (AIN0) as the converter sees it.
#pragma once

#include <cstdint>
#include <optional>

#include "peripheral.h"

namespace vboard {

class AnalogInput {
 public:
  virtual ~AnalogInput() = default;
  // The 12-bit count of a conversion finished at `time`. Called once for each
  // result the firmware reads from the converter's FIFO. nullopt: the input
  // has nothing more to give (a list of counts past its end); the run ends.
  virtual std::optional<std::uint16_t> sample(Ticks time) = 0;
};

}  // namespace vboard
