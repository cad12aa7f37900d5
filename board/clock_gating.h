#pragma once

#include <cstdint>

#include "reg.h"

namespace board {

// Turns on a module's clock and returns once the module can be accessed.
// The data sheet asks for 3 system clocks between the enable and the first
// access to the module; an access before then is a bus fault. Polling the
// module's peripheral-ready bit holds whatever the compiler makes of the code
// and whatever the bus timing, where reading the gating register back only
// happens to take long enough.
inline void enable_clock(std::uint32_t gating_register, std::uint32_t ready_register, std::uint32_t bit) {
  reg::set_bits(gating_register, bit);
  reg::wait_until_set(ready_register, bit);
}

}  // namespace board
