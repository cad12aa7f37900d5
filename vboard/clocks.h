// The system clock as the devices see it.
//
// System control owns the clock tree (PIOSC, MOSC, PLL, dividers); the CPU,
// SysTick, the timers and the UARTs count with its period and hear when it
// changes, so that a switch to the PLL retimes what is counting.
#pragma once

#include <cstdint>
#include <functional>

#include "virtual_time.h"

namespace vboard {

class Clocks {
 public:
  using Listener = std::function<void(Ticks now)>;

  virtual ~Clocks() = default;
  virtual std::uint64_t system_hz() const = 0;
  virtual Ticks system_period() const = 0;
  // Called at each change of the system clock, after it took effect.
  virtual void on_system_clock_change(Listener listener) = 0;
};

// A system clock that never changes: models tested alone, and the reset state.
class FixedClocks final : public Clocks {
 public:
  explicit FixedClocks(std::uint64_t hz = piosc_hz) : hz_(hz) {}
  std::uint64_t system_hz() const override { return hz_; }
  Ticks system_period() const override { return period_of(hz_); }
  void on_system_clock_change(Listener) override {}

 private:
  std::uint64_t hz_;
};

}  // namespace vboard
