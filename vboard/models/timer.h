// A 16/32-bit general-purpose timer (GPTM; timers 0-5 at 0x40030000 +
// n x 0x1000): one 32-bit counter (GPTMCFG 0) or two 16-bit ones, A and B,
// each with its 8-bit prescaler (GPTMCFG 4), in one-shot or periodic mode,
// counting down or up, with timeout and match interrupts and the timeout as
// an ADC trigger (TnOTE), and wait-on-trigger (TnWOT): a half enabled with it
// starts at the time-out of the timer before it in the daisy chain. Counts
// are worked out when read; the events are the next timeout and the next
// match of each half. Modes the board does not model (RTC, capture, PWM) are
// reported when configured, and a half in one of them does not count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocks.h"
#include "interrupts.h"
#include "notice_log.h"
#include "peripheral.h"
#include "scheduler.h"

namespace vboard {

class Timer final : public Peripheral {
 public:
  static constexpr unsigned count = 6;
  static constexpr std::uint32_t block_size = 0x1000;
  static constexpr std::uint32_t base(unsigned index) { return 0x4003'0000 + index * block_size; }
  // Interrupt lines of Timer nA and nB.
  static constexpr std::array<unsigned, count> irq_a{19, 21, 23, 35, 70, 92};
  static constexpr std::array<unsigned, count> irq_b{20, 22, 24, 36, 71, 93};

  Timer(unsigned index, Scheduler& scheduler, Clocks& clocks, InterruptLine a = {}, InterruptLine b = {});

  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override;
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool steady_read(std::uint32_t offset, std::uint32_t value) const override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  const std::vector<Notice>& notices() const { return log_.entries(); }

  // A timeout of a half whose TnOTE is set: the ADC's timer trigger.
  std::function<void(Ticks)> adc_trigger;

  // The daisy chain: each time-out of this timer's last half (A while 32 bits
  // wide, else B) goes to the next timer's daisy_trigger, which starts its A
  // if A waits (TAWOT). Within a split timer A's time-out starts a waiting B.
  std::function<void(Ticks)> next_in_chain;
  void daisy_trigger(Ticks when) { triggered(a_, when); }

 private:
  struct Half {
    Half(Scheduler& scheduler, Timer& timer, unsigned index);
    unsigned index;          // 0 = A, 1 = B
    std::uint32_t mode = 0;  // GPTMTnMR
    std::uint32_t prescale = 0;
    std::uint32_t prescale_match = 0;
    std::uint16_t load = 0xFFFF;   // this half's 16 bits of the interval load...
    std::uint16_t match = 0xFFFF;  // ...and of the match (A's and B's make the 32-bit ones)
    // The count (in clocks: the prescaler's count included) held at `anchor`;
    // while running it has moved one a clock since, up to the segment's
    // timeout. Before the anchor (the clock after a timeout) it reads `before`.
    bool running = false;
    bool waiting = false;  // enabled with TnWOT, for the trigger before it in the chain
    bool fresh = false;  // the anchor is a (re)load: its own value may be a match or timeout
    std::uint64_t value = 0;
    std::uint64_t before = 0;
    std::uint64_t limit = 0;  // the segment's end (down) or top (up) count
    std::uint32_t segment_prescale = 0;
    Ticks anchor = 0;
    Event timeout_event;
    Event match_event;
  };

  bool split() const;
  bool counts_up(const Half& h) const;
  bool modelled(const Half& h) const;
  std::uint64_t wrap() const;
  std::uint64_t limit_of(const Half& h) const;
  std::uint64_t start_of(const Half& h) const;
  std::uint64_t match_of(const Half& h) const;
  std::uint64_t to_timeout(const Half& h) const;
  std::uint64_t count_at(const Half& h, Ticks now) const;
  std::uint32_t value_register(const Half& h, Ticks now) const;  // GPTMTnV
  std::uint64_t count_of_value(const Half& h, std::uint32_t value) const;
  // The system clock's period the counts step on (kept: a change settles them at the old one first).
  Ticks period() const { return period_; }

  void settle(Half& h, Ticks now);
  void load(Half& h, std::uint64_t value, Ticks anchor, bool fresh);
  void hold_start(Half& h);
  void start(Half& h, Ticks now);
  void enable(Half& h, Ticks now);  // starts it, or with TnWOT lets it wait
  void triggered(Half& h, Ticks when);
  void stop(Half& h, Ticks now);
  void arm(Half& h);
  void timed_out(Half& h, Ticks when);
  void matched(Half& h, Ticks when);
  void update_lines();
  void check_modes(Ticks now);

  Half& half(std::uint32_t offset_bit) { return offset_bit != 0 ? b_ : a_; }

  unsigned index_;
  std::string name_;
  Clocks& clocks_;
  InterruptLine line_a_;
  InterruptLine line_b_;
  NoticeLog log_;
  std::uint32_t cfg_ = 0;
  std::uint32_t ctl_ = 0;
  std::uint32_t imr_ = 0;
  std::uint32_t ris_ = 0;
  Ticks period_ = 1;
  Half a_;
  Half b_;
};

}  // namespace vboard
