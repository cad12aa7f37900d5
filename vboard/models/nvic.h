// The nested vectored interrupt controller (0xE000E100): enable, pending,
// active and priority state of every exception the core knows, the NVIC's
// registers for the part's 139 interrupt lines, and the order in which
// pending exceptions are taken. The core's exception unit asks it what to
// take; the devices drive its lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "interrupts.h"
#include "peripheral.h"

namespace vboard {

class Nvic final : public Peripheral, public InterruptController {
 public:
  static constexpr unsigned exception_count = exception::first_irq + irq_count;  // 155 vectors
  // The TM4C123GH6PM implements the top three bits of each priority byte.
  static constexpr std::uint8_t implemented_priority = 0xE0;
  // Lower than any configurable priority: the thread's, with nothing active.
  static constexpr int thread_priority = 256;

  Nvic();

  std::string_view name() const override { return "NVIC"; }
  // Offsets from the system control space's base (0xE000E000).
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override;
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  // The priority registers also take bytes and halfwords.
  ReadValue read(std::uint32_t offset, unsigned size, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) override;

  void set_irq_level(unsigned irq, bool level) override;
  void pend_exception(unsigned number) override { set_pending(number, true); }

  void reset();

  // Exception numbers 1..154; enabled() is the NVIC's enable bit for an IRQ,
  // SHCSR's for MemManage, BusFault and UsageFault, always for the others.
  bool pending(unsigned number) const { return test(pending_, number); }
  bool active(unsigned number) const { return test(active_, number); }
  bool enabled(unsigned number) const { return test(enabled_, number); }
  void set_pending(unsigned number, bool pending);
  void set_active(unsigned number, bool active);
  void set_enabled(unsigned number, bool enabled);
  // Exception entry: active, and no longer pending (a line still high pends
  // again once its handler returns).
  void activate(unsigned number);
  // -3 reset, -2 NMI, -1 HardFault, else the priority byte (0 highest).
  int priority(unsigned number) const;
  void set_priority(unsigned number, std::uint8_t priority);

  // AIRCR PRIGROUP: priority bits [7:PRIGROUP+1] preempt, the rest only order.
  unsigned prigroup() const { return prigroup_; }
  void set_prigroup(unsigned prigroup) { prigroup_ = prigroup & 7U; }
  int group_priority(int priority) const;

  // The pending and enabled exception of the highest priority (then the
  // lowest number), or 0.
  unsigned highest_pending() const;
  // Anything pending and enabled: the run loop checks this at every block.
  bool attention() const { return dirty_ ? highest_pending() != 0 : highest_ != 0; }
  // The group priority of the active exceptions, thread_priority if none.
  // Of the active exceptions but `except` (0: all of them).
  int active_priority(unsigned except = 0) const;
  unsigned active_count() const;
  // Any pending exception at all, enabled or not (SCR SEVONPEND wakes WFE on one).
  bool any_pending() const;
  bool irq_level(unsigned irq) const { return level_[irq]; }

 private:
  // One bit per exception number: the sets are scanned at every exception.
  using Bits = std::array<std::uint64_t, (exception_count + 63) / 64>;
  static bool test(const Bits& bits, unsigned n) { return (bits[n / 64] >> (n % 64) & 1U) != 0; }
  static void assign(Bits& bits, unsigned n, bool value) {
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    bits[n / 64] = value ? bits[n / 64] | bit : bits[n / 64] & ~bit;
  }
  void changed() { dirty_ = true; }

  Bits pending_{};
  Bits active_{};
  Bits enabled_{};
  std::array<std::uint8_t, exception_count> priority_{};
  std::array<bool, irq_count> level_{};
  unsigned prigroup_ = 0;
  mutable bool dirty_ = false;
  mutable unsigned highest_ = 0;
};

}  // namespace vboard
