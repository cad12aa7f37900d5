// The Cortex-M4's bit-band aliases: each word of a 32 MiB alias window
// stands for one bit of the 1 MiB region below it, at
//   alias = alias_base + byte_offset * 32 + bit_number * 4.
// Address bits [1:0] are not looked at, so a byte, halfword or word access
// to an alias word reaches the same bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vboard::bit_band {

inline constexpr std::uint32_t sram_region = 0x2000'0000;
inline constexpr std::uint32_t sram_alias = 0x2200'0000;
inline constexpr std::uint32_t peripheral_region = 0x4000'0000;
inline constexpr std::uint32_t peripheral_alias = 0x4200'0000;
inline constexpr std::uint32_t region_size = 0x10'0000;
inline constexpr std::uint32_t alias_size = region_size * 32;

// The bit an alias word stands for.
struct Target {
  std::uint32_t byte = 0;  // its byte's address in the region
  unsigned bit = 0;        // in that byte
  std::uint32_t word() const { return byte & ~3U; }
  unsigned word_bit() const { return (byte & 3U) * 8 + bit; }
};

constexpr Target target_at(std::uint32_t region, std::uint32_t alias_offset) {
  return {region + alias_offset / 32, (alias_offset / 4) % 8};
}

// The bit an address in either alias window stands for; nullopt elsewhere.
inline std::optional<Target> target_of(std::uint32_t address) {
  if (address - sram_alias < alias_size) return target_at(sram_region, address - sram_alias);
  if (address - peripheral_alias < alias_size) return target_at(peripheral_region, address - peripheral_alias);
  return std::nullopt;
}

// A diagnostic names the bit's byte (`address` outside the windows) and
// then the alias: ", through the bit-band alias 0x22100000 (bit 0)", or
// nothing outside them.
std::uint32_t named_address(std::uint32_t address);
std::string through(std::uint32_t address);

}  // namespace vboard::bit_band
