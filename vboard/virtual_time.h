// Virtual time of the board.
//
// Picoseconds since reset: every clock the chip derives from its 16 MHz
// oscillators and its 400 MHz PLL has a whole period (16 MHz 62,500 ps,
// 80 MHz 12,500 ps, 400/n MHz n x 2,500 ps, PIOSC/4 250,000 ps), so cycle
// counts and UART bit times convert exactly; 2^64 ps is 213 days.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vboard {

using Ticks = std::uint64_t;
inline constexpr Ticks ticks_per_second = 1'000'000'000'000;
inline constexpr Ticks ticks_per_nanosecond = ticks_per_second / 1'000'000'000;
inline constexpr Ticks never = std::numeric_limits<Ticks>::max();

inline constexpr double to_seconds(Ticks t) {
  return static_cast<double>(t) / static_cast<double>(ticks_per_second);
}

// Rounded to the nearest tick; 0 for a negative or NaN time, `never` beyond the range.
inline Ticks ticks_from_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ticks = std::round(seconds * static_cast<double>(ticks_per_second));
  if (ticks >= static_cast<double>(never)) return never;
  return static_cast<Ticks>(ticks);
}

// The longest virtual time a run may be given (--time, --timeout, a
// scenario's timeout and each of its delays): a limit that the picosecond
// ticks cannot overflow, with room for a run to go on past it, 115 days of
// the 213 that 64 bits hold.
inline constexpr double max_run_seconds = 1e7;
static_assert(max_run_seconds < to_seconds(never) / 1.5);

// The period of a clock of `hz`: exact for the chip's clocks.
inline constexpr Ticks period_of(std::uint64_t hz) { return ticks_per_second / hz; }

// The precision internal oscillator: the system clock after reset, the
// UART's alternate clock (UARTCC) and, divided by 4, SysTick's.
inline constexpr std::uint64_t piosc_hz = 16'000'000;
inline constexpr Ticks piosc_period = period_of(piosc_hz);

}  // namespace vboard
