// The chip's rules for a peripheral access, judged from what the bus
// reported: nothing, a warning (an unknown register, once per address, size
// and direction), or a fault (no device, the on-chip ROM the board does not
// model, a module's clock off or settling) with its exit code. The machine
// applies the verdict: it adds the PC and the time, and with --on-fault
// vector a fault becomes a BusFault.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "bus.h"
#include "exit_codes.h"

namespace vboard {

struct BusVerdict {
  enum class Kind { ok, warning, fault };
  Kind kind = Kind::ok;
  ExitCode code = ExitCode::ok;  // of a fault
  std::string text;              // "unknown register: UART0 +0x0a4 (0x4000c0a4) read: reads 0", without PC and time
};

class BusRules {
 public:
  // `access` with its device and register names.
  BusVerdict judge(const Access& access, std::uint32_t address, unsigned size, bool write);

 private:
  std::unordered_set<std::uint64_t> unknown_warned_;
};

}  // namespace vboard
