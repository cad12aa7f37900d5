// The two primitives under the register verbs, for the chip: one volatile
// 32-bit access each. Host tests put a fake of this header on the include path.
#pragma once

#include <cstdint>

namespace reg {

inline std::uint32_t load(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}

inline void store(std::uint32_t address, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(address) = value;
}

}  // namespace reg
