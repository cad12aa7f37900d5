// The data watchpoint and trace unit (0xE0001000) as firmware uses it: CYCCNT
// counting clocks of the system clock in virtual time while DEMCR.TRCENA and
// CTRL.CYCCNTENA are both set, the way code is timed and microsecond delays
// are built. The profiling counters hold what is written and do not count,
// PCSR has no sample, and the four comparators read 0 and ignore writes;
// each of those leaves a notice when firmware relies on it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clocks.h"
#include "notice_log.h"
#include "peripheral.h"

namespace vboard {

class Dwt final : public Peripheral {
 public:
  static constexpr std::uint32_t base = 0xE000'1000;
  static constexpr std::uint32_t size = 0x1000;
  static constexpr unsigned comparators = 4;  // CTRL.NUMCOMP on the Cortex-M4
  static constexpr std::uint32_t ctrl_reset = comparators << 28;
  static constexpr std::uint32_t no_sample = 0xFFFF'FFFF;  // PCSR without a PC sample

  explicit Dwt(Clocks& clocks);

  std::string_view name() const override { return "DWT"; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override;
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  // CYCCNT moves with time alone.
  bool steady_read(std::uint32_t offset, std::uint32_t value) const override;

  void reset();
  // DEMCR.TRCENA: without it the unit does not count.
  void set_trace_enabled(bool enabled, Ticks now);

  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  bool counting() const;
  std::uint32_t cyccnt(Ticks now) const;
  // The count so far becomes the anchor at `now`, from which it counts at the current rate.
  void settle(Ticks now);

  Clocks& clocks_;
  std::uint32_t ctrl_ = ctrl_reset;
  bool trace_enabled_ = false;
  // While counting, CYCCNT held anchor_value_ at anchor_time_ and has stepped every period_ since.
  std::uint32_t anchor_value_ = 0;
  Ticks anchor_time_ = 0;
  Ticks period_ = 1;
  std::array<std::uint8_t, 5> profile_{};  // CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT
  NoticeLog log_;
  bool profile_noticed_ = false;
  bool packets_noticed_ = false;
  bool pcsr_noticed_ = false;
  bool comparators_noticed_ = false;
};

}  // namespace vboard
