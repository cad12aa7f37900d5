#include "systick.h"

#include <algorithm>

namespace vboard {

namespace {

enum : std::uint32_t {
  STCTRL = 0x0,
  STRELOAD = 0x4,
  STCURRENT = 0x8,
};

constexpr std::uint32_t count_mask = 0x00FF'FFFF;
// PIOSC / 4, SysTick's clock with CLK_SRC clear.
constexpr Ticks piosc_4_period = 4 * piosc_period;

}  // namespace

SysTick::SysTick(Scheduler& scheduler, Clocks& clocks, InterruptController& controller)
    : clocks_(clocks), controller_(controller), zero_event_(scheduler, [this](Ticks when) { reached_zero(when); }) {
  clocks_.on_system_clock_change([this](Ticks now) {
    // The count so far at the old rate; from here on at the new one.
    if (!enabled() || (ctrl_ & ctrl_clk_src) == 0) return;
    settle(now);
    anchor_time_ = now;
    arm();
  });
  reset();
}

void SysTick::reset() {
  zero_event_.cancel();
  ctrl_ = ctrl_clk_src;  // the data sheet's reset value of STCTRL: 0x4, the system clock
  reload_ = 0;
  anchor_value_ = 0;
  anchor_time_ = 0;
  period_ = clock_period();
}

// The values live in the model's fields, not here: a test holds this table to the decoding.
constexpr Register table[] = {
    // A read clears COUNT. CLK_SRC is set at reset: the system clock.
    {STCTRL, "STCTRL", 0x4, 0x7, RegisterAccess::read_write, true},
    {STRELOAD, "STRELOAD", 0, count_mask},
    {STCURRENT, "STCURRENT", 0, 0, RegisterAccess::read_write},  // any store clears it
};

std::string_view SysTick::register_name(std::uint32_t offset) const {
  for (const auto& r : table) {
    if (r.offset == offset) return r.name;
  }
  return {};
}

std::vector<Register> SysTick::registers() const { return {std::begin(table), std::end(table)}; }

Ticks SysTick::clock_period() const { return (ctrl_ & ctrl_clk_src) != 0 ? clocks_.system_period() : piosc_4_period; }

std::uint32_t SysTick::current(Ticks now) const {
  if (!enabled() || now <= anchor_time_) return anchor_value_;
  const Ticks steps = (now - anchor_time_) / period_;
  if (steps <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(steps);
  // Past 0 the next step loads STRELOAD; with a reload of 0 the counter stays at 0.
  if (reload_ == 0) return 0;
  const Ticks after_zero = steps - anchor_value_ - 1;
  return reload_ - static_cast<std::uint32_t>(after_zero % (Ticks{reload_} + 1));
}

void SysTick::settle(Ticks now) {
  if (enabled() && now > anchor_time_) {
    // Anchor on the last step, so that the steps keep their phase.
    const Ticks steps = (now - anchor_time_) / period_;
    anchor_value_ = current(now);
    anchor_time_ += steps * period_;
  } else {
    anchor_value_ = current(now);
    anchor_time_ = now;
  }
  period_ = std::max<Ticks>(clock_period(), 1);
}

void SysTick::arm() {
  if (!enabled()) {
    zero_event_.cancel();
    return;
  }
  // The next step from 1 to 0: from the anchor's value down, or from the
  // next reload (one step after 0) down.
  Ticks steps;
  if (anchor_value_ > 0) {
    steps = anchor_value_;
  } else if (reload_ > 0) {
    steps = Ticks{reload_} + 1;
  } else {
    zero_event_.cancel();
    return;
  }
  zero_event_.arm(anchor_time_ + steps * period_);
}

void SysTick::reached_zero(Ticks when) {
  anchor_value_ = 0;
  anchor_time_ = when;
  ctrl_ |= ctrl_count;
  if ((ctrl_ & ctrl_inten) != 0) controller_.pend_exception(exception::systick);
  arm();
}

// A read clears COUNT, and CURRENT counts down between events.
bool SysTick::steady_read(std::uint32_t offset, std::uint32_t value) const {
  if (offset == STCTRL) return (value & ctrl_count) == 0;
  return offset != STCURRENT;
}

ReadValue SysTick::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case STCTRL: {
      const auto value = ctrl_;
      ctrl_ &= ~ctrl_count;  // a read clears COUNT
      return value;
    }
    case STRELOAD:
      return reload_;
    case STCURRENT:
      return current(now);
    default:
      return std::nullopt;
  }
}

bool SysTick::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case STCTRL: {
      settle(now);
      const auto before = ctrl_;
      ctrl_ = (ctrl_ & ctrl_count) | (value & (ctrl_enable | ctrl_inten | ctrl_clk_src));
      if (((before ^ ctrl_) & (ctrl_enable | ctrl_clk_src)) != 0) {
        // An enable, or a change of clock, starts counting here.
        anchor_time_ = now;
        period_ = std::max<Ticks>(clock_period(), 1);
      }
      arm();
      return true;
    }
    case STRELOAD:
      // Takes effect at the next reload; the count in progress goes on.
      settle(now);
      reload_ = value & count_mask;
      arm();
      return true;
    case STCURRENT:
      // Any write clears the counter and COUNT, and pends nothing.
      settle(now);
      anchor_value_ = 0;
      anchor_time_ = now;
      ctrl_ &= ~ctrl_count;
      arm();
      return true;
    default:
      return false;
  }
}

}  // namespace vboard
