// SysTick (0xE000E010): the core's 24-bit down-counter, clocked by the
// system clock or PIOSC / 4. The count is worked out when it is read; the
// only event is the counter's next step from 1 to 0, which sets COUNT and,
// with INTEN, pends exception 15.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "clocks.h"
#include "interrupts.h"
#include "peripheral.h"
#include "scheduler.h"

namespace vboard {

class SysTick final : public Peripheral {
 public:
  static constexpr std::uint32_t base = 0xE000'E010;
  static constexpr std::uint32_t size = 0x10;

  SysTick(Scheduler& scheduler, Clocks& clocks, InterruptController& controller);

  std::string_view name() const override { return "SysTick"; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override;
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool steady_read(std::uint32_t offset, std::uint32_t value) const override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  bool enabled() const { return (ctrl_ & ctrl_enable) != 0; }
  // The period of the clock the counter steps on now.
  Ticks clock_period() const;

 private:
  static constexpr std::uint32_t ctrl_enable = 1U << 0;
  static constexpr std::uint32_t ctrl_inten = 1U << 1;
  static constexpr std::uint32_t ctrl_clk_src = 1U << 2;
  static constexpr std::uint32_t ctrl_count = 1U << 16;

  // The counter's value at `now`; while it runs, the count since the anchor.
  std::uint32_t current(Ticks now) const;
  // Freezes the count at `now` as the new anchor (before a change of what it counts).
  void settle(Ticks now);
  void arm();
  void reached_zero(Ticks when);

  Clocks& clocks_;
  InterruptController& controller_;
  Event zero_event_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t reload_ = 0;
  // While enabled the counter held anchor_value_ at anchor_time_ and has
  // stepped every period_ since.
  std::uint32_t anchor_value_ = 0;
  Ticks anchor_time_ = 0;
  Ticks period_ = 0;
};

}  // namespace vboard
