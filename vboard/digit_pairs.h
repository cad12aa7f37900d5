// "00" .. "99": two decimal digits a step, for the writers that put a
// number per line together by hand (trace, VCD) rather than through printf.
#pragma once

#include <array>

namespace vboard {

inline constexpr auto decimal_pairs = [] {
  std::array<char, 200> pairs{};
  for (unsigned i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

}  // namespace vboard
