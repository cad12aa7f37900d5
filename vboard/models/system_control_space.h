// The Cortex-M4's system control space (0xE000E000), as far as the firmware
// reaches it: CPUID, and CPACR, which grants the FPU.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class SystemControlSpace final : public Peripheral {
 public:
  static constexpr std::uint32_t cpuid = 0x410F'C241;  // Cortex-M4 r0p1

  SystemControlSpace();

  std::string_view name() const override { return "SCS"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::optional<std::uint32_t> read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset() { registers_.reset(); }

  // CP10 and CP11 (CPACR bits 20..23) both at privileged (0b01) or full
  // (0b11) access. Privileged suffices: with no OS the firmware runs
  // privileged throughout. 0b10 is reserved and fields that differ are
  // unpredictable on the core; both count as no access.
  bool fpu_access_granted() const;

 private:
  RegisterFile<2> registers_;
};

}  // namespace vboard
