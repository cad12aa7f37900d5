// The sampling application's own routines, declared for the tests that drive
// them on the host; the firmware's entry point is main().
#pragma once

#include <cstdint>

// Sends x as one line: its decimal digits, most significant first, then LF, CR.
void print_UART(std::uint16_t x);

// The character "0".."9" for a digit 0..9; "?" for anything else.
std::uint8_t string(std::int32_t x);

// A 12-bit count scaled by 0.8 and truncated: floor(4 x count / 5).
constexpr std::uint16_t scaled_value(std::uint16_t count) {
  // Integer arithmetic gives, for every 16-bit count, the same value as
  // count x 0.8 in double precision truncated (the double 0.8 is a hair above
  // 4/5, so multiples of 5 do not fall to the integer below), and keeps the
  // soft-float routines out of the image.
  return static_cast<std::uint16_t>((4 * static_cast<std::int32_t>(count)) / 5);
}
