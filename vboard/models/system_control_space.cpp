#include "system_control_space.h"

#include <array>

namespace vboard {

namespace {

enum : std::uint32_t {
  CPUID = 0xD00,
  CPACR = 0xD88,
};

constexpr std::uint32_t cp10_cp11 = 0x00F0'0000;

const std::array<Register, 2> table{{
    {CPUID, "CPUID", SystemControlSpace::cpuid, 0},
    {CPACR, "CPACR", 0, cp10_cp11},
}};

}  // namespace

SystemControlSpace::SystemControlSpace() : registers_(table) {}

std::optional<std::uint32_t> SystemControlSpace::read(std::uint32_t offset, Ticks /*now*/) {
  return registers_.load(offset);
}

bool SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, Ticks /*now*/) {
  return registers_.store(offset, value);
}

bool SystemControlSpace::fpu_access_granted() const {
  const auto cpacr = registers_[CPACR];
  const auto cp10 = cpacr >> 20 & 3U;
  const auto cp11 = cpacr >> 22 & 3U;
  return cp10 == cp11 && (cp10 == 0b01 || cp10 == 0b11);
}

}  // namespace vboard
