// The Cortex-M4's exception entry and return, which Unicorn lacks: which
// pending exception preempts what runs, the stack frame (8 words, or 26 with
// the FP context), EXC_RETURN, MSP and PSP, thread and handler mode, and
// where a fault goes (its own handler, HardFault, or lockup).
//
// As ARMv7-M has them: EXC_RETURN 0xFFFFFFF1, F9 or FD (E1, E9, ED with the
// FP context), CONTROL's nPRIV (kept), SPSEL and FPCA (ARMv8-M's SFPA is no
// part of it), the APSR with its GE bits restored, FAULTMASK cleared by
// every return but NMI's.
//
// Unicorn keeps the registers, PRIMASK, FAULTMASK, BASEPRI and CONTROL; the
// NVIC keeps what is pending and active. Handler mode is IPSR != 0 in the
// engine's xPSR, which also makes it report a branch to EXC_RETURN (as its
// interrupt 8) instead of taking it: the machine then calls leave(). The
// engine sees a change of mode only when CPSR is written (Cpu::set_reg):
// both write it last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cpu.h"
#include "exit_codes.h"
#include "nvic.h"
#include "system_control_space.h"

namespace vboard {

class ExceptionUnit {
 public:
  // Clocks the core spends stacking and fetching the vector, and unstacking.
  static constexpr unsigned entry_clocks = 12;
  static constexpr unsigned return_clocks = 10;
  // A return straight into a pending exception: no unstacking, no stacking.
  static constexpr unsigned tail_chain_clocks = 6;

  struct Failure {
    ExitCode code;
    std::string what;
  };

  // Frames go only to [stack_begin, stack_end): SRAM.
  ExceptionUnit(Cpu& cpu, Nvic& nvic, SystemControlSpace& scb, std::uint32_t stack_begin, std::uint32_t stack_end);
  ~ExceptionUnit();
  ExceptionUnit(const ExceptionUnit&) = delete;
  ExceptionUnit& operator=(const ExceptionUnit&) = delete;

  static constexpr bool is_exc_return(std::uint32_t address) { return address >= 0xFFFF'FF00; }

  // The running exception (IPSR), 0 in thread mode.
  unsigned current() const;
  // From the active exceptions, BASEPRI, PRIMASK and FAULTMASK.
  int execution_priority(bool with_primask = true) const;
  // What BASEPRI and FAULTMASK alone mask (ICSR.VECTPENDING heeds them).
  int mask_priority() const;
  // The pending exception that preempts what runs now, or 0.
  unsigned preempting() const;
  // WFI wakes on an exception that would preempt if PRIMASK were clear.
  bool wakes() const;

  // Takes exception `number`, returning later to `return_address`.
  std::optional<Failure> enter(unsigned number, std::uint32_t return_address);
  // A branch to `exc_return` in handler mode with an exception pending
  // that would preempt what it returns to: that one is taken on the same
  // frame (tail-chaining), and its number returned; else 0 and nothing done.
  [[gnu::noinline]] unsigned tail_chain(std::uint32_t exc_return);
  // A branch to `exc_return` in handler mode.
  std::optional<Failure> leave(std::uint32_t exc_return);
  bool returned_to_thread() const { return current() == 0; }
  // The first FP instruction since entry reserved an FP frame (FPCCR.LSPACT):
  // S0-S15 and FPSCR go to FPCAR now, and LSPACT clears.
  std::optional<Failure> save_lazy_fp();

  // Where a fault of `configurable` (MemManage, BusFault, UsageFault) goes
  // now: itself if enabled and able to preempt, else HardFault (FORCED), or
  // 0 for lockup (a fault where not even HardFault can preempt).
  unsigned route_fault(unsigned configurable) const;
  // A synchronous exception (SVC) that cannot preempt escalates likewise.
  unsigned route_synchronous(unsigned number) const;

 private:
  std::uint32_t read_word(std::uint32_t address) const;
  bool fits(std::uint32_t address, std::size_t count) const;  // in [stack_begin, stack_end)
  bool write_words(std::uint32_t address, const std::uint32_t* words, std::size_t count);

  Cpu& cpu_;
  Nvic& nvic_;
  SystemControlSpace& scb_;
  std::uint32_t stack_begin_;
  std::uint32_t stack_end_;
};

}  // namespace vboard
