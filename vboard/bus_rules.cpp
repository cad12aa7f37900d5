#include "bus_rules.h"

#include <cstdio>

#include "board.h"
#include "diagnostic_text.h"

namespace vboard {

BusVerdict BusRules::judge(const Access& access, std::uint32_t address, unsigned size, bool write) {
  using Result = Access::Result;
  switch (access.result) {
    case Result::ok: return {};
    case Result::unknown_register: {
      const std::uint64_t key = (std::uint64_t{address} << 8) | (std::uint64_t{size} << 1) | (write ? 1U : 0U);
      if (!unknown_warned_.insert(key).second) return {};
      char offset[16];
      std::snprintf(offset, sizeof offset, "+0x%03x", address & 0xFFFU);
      std::string what = std::string(access.device) + " ";
      if (access.register_name.empty()) {
        what += offset;
      } else if (size == 4 && address % 4 == 0) {
        what += std::string(access.register_name) + " " + offset;  // named, but not modelled
      } else {
        what += std::to_string(size) + "-byte access to " + std::string(access.register_name);
      }
      return {BusVerdict::Kind::warning, ExitCode::ok,
              "unknown register: " + what + " (" + hex32(address) + ") " + std::string(verb(write)) +
                  (write ? ": ignored" : ": reads 0")};
    }
    case Result::no_device:
      if (address - Board::rom_base < Board::rom_size) {
        return {BusVerdict::Kind::fault, ExitCode::bus_fault,
                "ROM: " + std::to_string(size) + "-byte " + (write ? "write to " : "read of ") + hex32(address) +
                    ": the on-chip ROM (its driver library) is not modelled"};
      }
      return {BusVerdict::Kind::fault, ExitCode::bus_fault,
              "bus fault: no device at " + hex32(address) + " (" + std::string(write ? "write" : "read") + ")"};
    case Result::clock_off:
    case Result::clock_settling: {
      const bool off = access.result == Result::clock_off;
      return {BusVerdict::Kind::fault, off ? ExitCode::clock_off : ExitCode::clock_settling,
              std::string(off ? "clock off: " : "clock settling: ") +
                  access_name(access.device, access.register_name, address) + " " + std::string(verb(write)) +
                  (off ? " while its clock is disabled" : " less than 3 system clocks after its clock was enabled")};
    }
  }
  return {};
}

}  // namespace vboard
