// Host stand-in for board/chip/reg_access.h: the board sources compile
// unchanged and every access goes to the current FakeRegisterFile.
#pragma once

#include <cstdint>

namespace reg {

std::uint32_t load(std::uint32_t address);
void store(std::uint32_t address, std::uint32_t value);

}  // namespace reg
