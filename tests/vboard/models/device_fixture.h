// System control, SysTick and the timers on a bus of their own, over one
// scheduler and an interrupt controller that records what reaches it,
// driven by bus address at a virtual time that only moves forward.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "board_fixture.h"
#include "bus.h"
#include "clocks.h"
#include "interrupts.h"
#include "scheduler.h"
#include "system_control.h"
#include "systick.h"
#include "timer.h"

namespace models_test {

inline constexpr std::uint32_t STCTRL = 0xE000'E010;
inline constexpr std::uint32_t STRELOAD = 0xE000'E014;
inline constexpr std::uint32_t STCURRENT = 0xE000'E018;
inline constexpr std::uint32_t ST_ENABLE = 1U << 0, ST_INTEN = 1U << 1, ST_CLK_SRC = 1U << 2, ST_COUNT = 1U << 16;

// A system clock that a test changes, telling its listeners as the clock tree does.
class SettableClocks final : public vboard::Clocks {
 public:
  explicit SettableClocks(std::uint64_t hz) : hz_(hz) {}
  std::uint64_t system_hz() const override { return hz_; }
  // Derived from the rate at each call, so the two can't disagree after set().
  Ticks system_period() const override { return vboard::period_of(hz_); }
  void on_system_clock_change(Listener listener) override { listeners_.push_back(std::move(listener)); }
  // The new rate is stored before the listeners run, so one that asks for system_hz() or the
  // period gets the new value. They are called in order of registration, even when the rate is
  // unchanged.
  void set(std::uint64_t hz, Ticks now) {
    hz_ = hz;
    for (const auto& l : listeners_) l(now);
  }

 private:
  std::uint64_t hz_;
  std::vector<Listener> listeners_;
};

class RecordingController final : public vboard::InterruptController {
 public:
  explicit RecordingController(const vboard::Scheduler& scheduler) : scheduler_(scheduler) {}
  // Keeps the present level of each line, not its history. at() throws on a number beyond
  // irq_count instead of writing past the array.
  void set_irq_level(unsigned irq, bool level) override { levels.at(irq) = level; }
  // Stamped with the scheduler's time rather than the fixture's.
  void pend_exception(unsigned number) override { pended.push_back({number, scheduler_.now()}); }

  struct Pend {
    unsigned number;
    Ticks time;
  };
  std::array<bool, vboard::irq_count> levels{};
  std::vector<Pend> pended;

 private:
  // Held by reference, so the scheduler must outlive this controller.
  const vboard::Scheduler& scheduler_;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Declaration order matters: the controller and system control take the scheduler, and the bus
  // takes system control, so each must be built after what it refers to and destroyed before it.
  vboard::Scheduler scheduler;
  RecordingController nvic{scheduler};
  vboard::SystemControl sysctl{scheduler, vboard::InterruptLine(nvic, 28)};
  vboard::Bus bus{sysctl};
  Ticks now = 0;

  DeviceTest() { bus.attach(sysctl_base, 0x1000, sysctl, std::nullopt); }

  void at(Ticks t) {
    // A fatal assertion leaves at() but not the calling test; time then stays where it was.
    ASSERT_GE(t, now) << "virtual time only moves forward";
    now = t;
    scheduler.run_until(t);
  }
  void after(Ticks ticks) { at(now + ticks); }

  std::uint32_t read(std::uint32_t address) {
    // Runs the events due by now before the access, so a register read sees their effects. The
    // result check is non-fatal because a fatal one can't be used in a function that returns a
    // value.
    scheduler.run_until(now);
    const auto a = bus.read(address, now);
    EXPECT_EQ(a.result, Access::Result::ok) << "read of 0x" << std::hex << address << " (" << a.register_name << ")";
    return a.value;
  }
  void write(std::uint32_t address, std::uint32_t value) {
    scheduler.run_until(now);
    const auto a = bus.write(address, value, now);
    EXPECT_EQ(a.result, Access::Result::ok) << "write of 0x" << std::hex << address << " (" << a.register_name << ")";
  }
};

}  // namespace models_test
