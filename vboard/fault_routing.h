// Where a fault the core takes as an exception goes (--on-fault vector),
// in one place: to its own handler if enabled and able to preempt, else to
// HardFault, or to lockup where not even HardFault can preempt; and the
// status registers it leaves behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exceptions.h"
#include "interrupts.h"
#include "system_control_space.h"

namespace vboard {

// A fault as the core takes it.
struct CpuFault {
  CpuFault() = default;
  CpuFault(unsigned e, std::uint32_t c, std::optional<std::uint32_t> a = std::nullopt, std::uint32_t h = 0)
      : exception(e), cfsr(c), address(a), hfsr(h) {}
  unsigned exception = exception::hard_fault;  // MemManage, BusFault, UsageFault, or HardFault itself
  std::uint32_t cfsr = 0;
  std::optional<std::uint32_t> address;  // MMFAR/BFAR
  std::uint32_t hfsr = 0;
};

class FaultRouting {
 public:
  FaultRouting(const ExceptionUnit& exceptions, SystemControlSpace& scs) : exceptions_(exceptions), scs_(scs) {}

  // The exception that takes the fault now, or 0: lockup.
  unsigned target(const CpuFault& fault) const {
    if (fault.exception != exception::hard_fault) return exceptions_.route_fault(fault.exception);
    // A HardFault at priority -1 or above (in NMI, or with FAULTMASK) cannot preempt.
    if (exceptions_.execution_priority() <= -1) return 0;
    return exceptions_.route_synchronous(exception::hard_fault);
  }

  // The lockup's diagnostic for a fault described by `what`.
  std::string lockup(const std::string& what) const {
    return "lockup: " + what + " in exception " + std::to_string(exceptions_.current()) +
           ", where not even HardFault can preempt";
  }

  // CFSR (with MMFAR/BFAR) and HFSR as the fault leaves them on its way to `target`.
  void record(const CpuFault& fault, unsigned target) {
    if (fault.exception == exception::hard_fault) {
      scs_.record_hard_fault(fault.hfsr);
      return;
    }
    scs_.record_fault(fault.cfsr, fault.address);
    if (target == exception::hard_fault) scs_.record_hard_fault(hfsr::forced);
  }

 private:
  const ExceptionUnit& exceptions_;
  SystemControlSpace& scs_;
};

}  // namespace vboard
