// Interrupt requests from the devices to the core's interrupt controller.
//
// As on the chip, a peripheral drives the level of its interrupt line and
// knows nothing of the NVIC's registers; the controller latches it as
// pending. System exceptions a device raises (SysTick) are pended by number.
#pragma once

#include <cstdint>

namespace vboard {

// Exception numbers of the Cortex-M4 (IRQ n is exception 16 + n).
namespace exception {
inline constexpr unsigned reset = 1;
inline constexpr unsigned nmi = 2;
inline constexpr unsigned hard_fault = 3;
inline constexpr unsigned mem_manage = 4;
inline constexpr unsigned bus_fault = 5;
inline constexpr unsigned usage_fault = 6;
inline constexpr unsigned svcall = 11;
inline constexpr unsigned debug_monitor = 12;
inline constexpr unsigned pendsv = 14;
inline constexpr unsigned systick = 15;
inline constexpr unsigned first_irq = 16;
}  // namespace exception

// The TM4C123GH6PM's interrupt lines: IRQ 0..138.
inline constexpr unsigned irq_count = 139;

class InterruptController {
 public:
  virtual ~InterruptController() = default;
  // The level of peripheral interrupt line `irq` (0..irq_count-1).
  virtual void set_irq_level(unsigned irq, bool level) = 0;
  // Sets a system exception pending (SysTick, PendSV, NMI).
  virtual void pend_exception(unsigned number) = 0;
};

// One model's interrupt output. Unconnected (a model tested alone) it only
// keeps its level.
class InterruptLine {
 public:
  InterruptLine() = default;
  InterruptLine(InterruptController& controller, unsigned irq) : controller_(&controller), irq_(irq) {}

  void set(bool level) {
    if (level == level_) return;
    level_ = level;
    if (controller_ != nullptr) controller_->set_irq_level(irq_, level);
  }
  bool level() const { return level_; }
  unsigned irq() const { return irq_; }

 private:
  InterruptController* controller_ = nullptr;
  unsigned irq_ = 0;
  bool level_ = false;
};

}  // namespace vboard
