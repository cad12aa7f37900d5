#include "adc.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vboard {

namespace {

enum : std::uint32_t {
  ADCACTSS = 0x000,
  ADCRIS = 0x004,
  ADCIM = 0x008,
  ADCISC = 0x00C,
  ADCOSTAT = 0x010,
  ADCEMUX = 0x014,
  ADCUSTAT = 0x018,
  ADCTSSEL = 0x01C,
  ADCSSPRI = 0x020,
  ADCSPC = 0x024,
  ADCPSSI = 0x028,
  ADCSAC = 0x030,
  ADCCTL = 0x038,
  ADCPC = 0xFC4,
  ADCCC = 0xFC8,
};

// Sequencer n's registers at 0x40 + 0x20 x n.
constexpr std::uint32_t ssmux(unsigned s) { return 0x040 + 0x20 * s; }
constexpr std::uint32_t ssctl(unsigned s) { return ssmux(s) + 0x4; }
constexpr std::uint32_t ssfifo(unsigned s) { return ssmux(s) + 0x8; }
constexpr std::uint32_t ssfstat(unsigned s) { return ssmux(s) + 0xC; }
constexpr std::uint32_t ssop(unsigned s) { return ssmux(s) + 0x10; }
constexpr std::uint32_t ssdc(unsigned s) { return ssmux(s) + 0x14; }

constexpr std::uint32_t all_sequencers = 0xF;
// A field of 4 bits per step: 8 steps, 4, 4 and 1.
constexpr std::uint32_t step_fields(unsigned s) { return s == 0 ? 0xFFFF'FFFF : s == 3 ? 0xF : 0xFFFF; }
constexpr std::uint32_t step_bits(unsigned s) { return step_fields(s) & 0x1111'1111; }

constexpr std::array<Register, 39> table{{
    {ADCACTSS, "ADCACTSS", 0, all_sequencers},
    {ADCRIS, "ADCRIS", 0, 0},
    {ADCIM, "ADCIM", 0, 0xF000F},
    {ADCISC, "ADCISC", 0, 0, RegisterAccess::read_write},  // write one to clear
    {ADCOSTAT, "ADCOSTAT", 0, 0, RegisterAccess::read_write},  // write one to clear
    {ADCEMUX, "ADCEMUX", 0, 0xFFFF},
    {ADCUSTAT, "ADCUSTAT", 0, 0, RegisterAccess::read_write},  // write one to clear
    {ADCTSSEL, "ADCTSSEL", 0, 0x3030'3030},
    {ADCSSPRI, "ADCSSPRI", 0x3210, 0x3333},
    {ADCSPC, "ADCSPC", 0, 0xF},
    {ADCPSSI, "ADCPSSI", 0, 0, RegisterAccess::write_only},
    {ADCSAC, "ADCSAC", 0, 0x7},
    {ADCCTL, "ADCCTL", 0, 0x1},
    {ssmux(0), "ADCSSMUX0", 0, step_fields(0)},
    {ssctl(0), "ADCSSCTL0", 0, step_fields(0)},
    {ssfifo(0), "ADCSSFIFO0", 0, 0, RegisterAccess::read_only, true},
    {ssfstat(0), "ADCSSFSTAT0", 0x100, 0},
    {ssop(0), "ADCSSOP0", 0, step_bits(0)},
    {ssdc(0), "ADCSSDC0", 0, step_fields(0)},
    {ssmux(1), "ADCSSMUX1", 0, step_fields(1)},
    {ssctl(1), "ADCSSCTL1", 0, step_fields(1)},
    {ssfifo(1), "ADCSSFIFO1", 0, 0, RegisterAccess::read_only, true},
    {ssfstat(1), "ADCSSFSTAT1", 0x100, 0},
    {ssop(1), "ADCSSOP1", 0, step_bits(1)},
    {ssdc(1), "ADCSSDC1", 0, step_fields(1)},
    {ssmux(2), "ADCSSMUX2", 0, step_fields(2)},
    {ssctl(2), "ADCSSCTL2", 0, step_fields(2)},
    {ssfifo(2), "ADCSSFIFO2", 0, 0, RegisterAccess::read_only, true},
    {ssfstat(2), "ADCSSFSTAT2", 0x100, 0},
    {ssop(2), "ADCSSOP2", 0, step_bits(2)},
    {ssdc(2), "ADCSSDC2", 0, step_fields(2)},
    {ssmux(3), "ADCSSMUX3", 0, step_fields(3)},
    {ssctl(3), "ADCSSCTL3", 0, step_fields(3)},
    {ssfifo(3), "ADCSSFIFO3", 0, 0, RegisterAccess::read_only, true},
    {ssfstat(3), "ADCSSFSTAT3", 0x100, 0},
    {ssop(3), "ADCSSOP3", 0, step_bits(3)},
    {ssdc(3), "ADCSSDC3", 0, step_fields(3)},
    {ADCPC, "ADCPC", 0x7, 0xF},
    {ADCCC, "ADCCC", 0, 0xF},
}};

template <std::uint32_t offset>
constexpr Slot<table.size()> reg = slot_of(table, offset);
// Each sequencer's step fields, for the conversions.
constexpr std::array ssmux_slots{reg<ssmux(0)>, reg<ssmux(1)>, reg<ssmux(2)>, reg<ssmux(3)>};
constexpr std::array ssctl_slots{reg<ssctl(0)>, reg<ssctl(1)>, reg<ssctl(2)>, reg<ssctl(3)>};

// The digital comparators and the peripheral properties.
constexpr std::array<Unmodelled, 19> unmodelled{{
    {0x034, "ADCDCISC"},  {0xD00, "ADCDCRIC"},  {0xE00, "ADCDCCTL0"}, {0xE04, "ADCDCCTL1"}, {0xE08, "ADCDCCTL2"},
    {0xE0C, "ADCDCCTL3"}, {0xE10, "ADCDCCTL4"}, {0xE14, "ADCDCCTL5"}, {0xE18, "ADCDCCTL6"}, {0xE1C, "ADCDCCTL7"},
    {0xE40, "ADCDCCMP0"}, {0xE44, "ADCDCCMP1"}, {0xE48, "ADCDCCMP2"}, {0xE4C, "ADCDCCMP3"}, {0xE50, "ADCDCCMP4"},
    {0xE54, "ADCDCCMP5"}, {0xE58, "ADCDCCMP6"}, {0xE5C, "ADCDCCMP7"}, {0xFC0, "ADCPP"},
}};

// ADCSSCTLn, per step.
constexpr std::uint32_t ctl_d = 1U << 0;
constexpr std::uint32_t ctl_end = 1U << 1;
constexpr std::uint32_t ctl_ie = 1U << 2;
constexpr std::uint32_t ctl_ts = 1U << 3;

constexpr std::uint32_t actss_busy = 1U << 16;
constexpr std::uint32_t pssi_syncwait = 1U << 27;
constexpr std::uint32_t pssi_gsync = 1U << 31;
constexpr std::uint32_t fstat_empty = 1U << 8;
constexpr std::uint32_t fstat_full = 1U << 12;
constexpr std::uint16_t full_scale = 0xFFF;
constexpr std::uint32_t cc_piosc = 0x1;  // ADCCC CS

unsigned checked_index(unsigned index) {
  if (index >= Adc::count) throw std::invalid_argument("ADC index must be 0 or 1");
  return index;
}

std::string pin_name(const Adc::Pin& pin) { return std::string("P") + pin.port + std::to_string(pin.pin); }

}  // namespace

Adc::Adc(unsigned index, Scheduler& scheduler, AnalogInput& input, std::function<bool(unsigned ain)> pin_is_analog,
         std::array<InterruptLine, sequencers> lines, std::function<Ticks()> system_clock_source)
    : name_("ADC" + std::to_string(checked_index(index))),
      input_(input),
      pin_is_analog_(std::move(pin_is_analog)),
      system_clock_source_(std::move(system_clock_source)),
      lines_(lines),
      registers_(table),
      conversion_(scheduler, [this](Ticks when) { step_done(when); }) {}

void Adc::reset() {
  registers_.reset();
  conversion_.cancel();
  sequencers_ = {};
  pending_ = 0;
  active_ = -1;
  step_ = 0;
  last_result_ = 0;
  last_count_.reset();
  update_lines();
}

std::string_view Adc::register_name(std::uint32_t offset) const {
  const auto name = registers_.name(offset);
  return name.empty() ? unmodelled_name(unmodelled, offset) : name;
}

bool Adc::enabled(unsigned s) const { return (registers_[reg<ADCACTSS>] >> s & 1U) != 0; }

std::uint32_t Adc::trigger(unsigned s) const { return registers_[reg<ADCEMUX>] >> (4 * s) & 0xFU; }

Ticks Adc::clock_period() const {
  // CS 0x1 is the PIOSC; 0x0 (and the reserved codes, reported when written)
  // the PLL ÷ 25 or, with the PLL bypassed, the system clock.
  if ((registers_[reg<ADCCC>] & 0xFU) == cc_piosc || !system_clock_source_) return piosc_period;
  return system_clock_source_();
}

Ticks Adc::conversion_ticks() const {
  const Ticks sample = clocks_per_sample_1msps * clock_period();
  Ticks base = sample;
  switch (registers_[reg<ADCPC>] & 0xFU) {
    case 0x1: base = 8 * sample; break;  // 125 ksps
    case 0x3: base = 4 * sample; break;  // 250 ksps
    case 0x5: base = 2 * sample; break;  // 500 ksps
    default: break;  // 0x7, and the reserved codes, at 1 Msps
  }
  // Hardware averaging of 2^SAC samples (at most 64) takes as many sample times.
  return base << std::min<std::uint32_t>(registers_[reg<ADCSAC>], 6);
}

std::uint32_t Adc::fifo_status(unsigned s) const {
  const auto& q = sequencers_[s];
  const auto depth = fifo_depths[s];
  std::uint32_t status = q.head | ((q.head + q.size) % depth) << 4;  // TPTR, HPTR
  if (q.size == 0) status |= fstat_empty;
  if (q.size == depth) status |= fstat_full;
  return status;
}

// A FIFO read takes a result, or underflows.
bool Adc::steady_read(std::uint32_t offset, std::uint32_t) const {
  return offset != ssfifo(0) && offset != ssfifo(1) && offset != ssfifo(2) && offset != ssfifo(3);
}

ReadValue Adc::read(std::uint32_t offset, Ticks now) {
  constexpr auto stride = ssmux(1) - ssmux(0);
  switch (offset) {
    case ADCACTSS: return registers_[reg<ADCACTSS>] | (active_ >= 0 ? actss_busy : 0);
    case ADCRIS: return registers_[reg<ADCRIS>];
    case ADCISC: return registers_[reg<ADCRIS>] & registers_[reg<ADCIM>] & all_sequencers;
    case ssfifo(0):
    case ssfifo(1):
    case ssfifo(2):
    case ssfifo(3): return read_fifo((offset - ssfifo(0)) / stride, now);
    case ssfstat(0):
    case ssfstat(1):
    case ssfstat(2):
    case ssfstat(3): return fifo_status((offset - ssfstat(0)) / stride);
    default: return registers_.load(offset);
  }
}

bool Adc::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case ADCACTSS: {
      const auto was = registers_[reg<ADCACTSS>];
      registers_.store(ADCACTSS, value);
      for (unsigned s = 0; s < sequencers; ++s) {
        if (!enabled(s)) {
          // A disabled sequencer abandons its conversion and its trigger.
          auto& q = sequencers_[s];
          pending_ &= ~(1U << s);
          q.held = false;
          if (active_ == static_cast<int>(s)) {
            conversion_.cancel();
            active_ = -1;
          }
        } else if ((was >> s & 1U) == 0 && trigger(s) == always) {
          pending_ |= 1U << s;
        }
      }
      start_next(now);
      return true;
    }
    case ADCEMUX: {
      const auto was = registers_[reg<ADCEMUX>];
      registers_.store(ADCEMUX, value);
      for (unsigned s = 0; s < sequencers; ++s) {
        check_trigger(s, now);
        if ((was >> (4 * s) & 0xFU) != always && trigger(s) == always && enabled(s)) pending_ |= 1U << s;
      }
      start_next(now);
      return true;
    }
    case ADCSSPRI: {
      registers_.store(ADCSSPRI, value);
      std::uint32_t seen = 0;
      for (unsigned s = 0; s < sequencers; ++s) seen |= 1U << (registers_[reg<ADCSSPRI>] >> (4 * s) & 3U);
      if (seen != 0xF) {
        log_.add_once(priority_noticed_, now, [&] {
          return name_ +
                 ": ADCSSPRI gives two sequencers one priority; the data sheet requires each its own "
                 "(here the lower-numbered sequencer goes first)";
        });
      }
      return true;
    }
    case ADCIM:
      registers_.store(ADCIM, value);
      update_lines();
      return true;
    case ADCCC:
      registers_.store(ADCCC, value);
      if (const auto cs = registers_[reg<ADCCC>]; cs > cc_piosc) {
        log_.add_once(clock_source_noticed_, now, [&] {
          return name_ + ": ADCCC CS " + hex(cs, 1) +
                 " is reserved; the ADC clock stays CS 0's (the PLL ÷ 25, or the system clock with the PLL bypassed)";
        });
      }
      return true;
    case ADCISC:
      registers_[reg<ADCRIS>] &= ~(value & all_sequencers);
      update_lines();
      return true;
    case ADCOSTAT:
    case ADCUSTAT: registers_[offset] &= ~(value & all_sequencers); return true;
    case ADCPSSI:
      if ((value & (pssi_gsync | pssi_syncwait)) != 0) {
        log_.add_once(sync_noticed_, now, [&] {
          return name_ +
                 ": ADCPSSI GSYNC/SYNCWAIT (synchronised sampling of both converters) is not modelled: "
                 "the sequencers start at once";
        });
      }
      // Only a sequencer on the processor trigger starts; one already
      // triggered merges the two.
      for (unsigned s = 0; s < sequencers; ++s) {
        if ((value >> s & 1U) != 0 && enabled(s) && trigger(s) == processor) pending_ |= 1U << s;
      }
      start_next(now);
      return true;
    default: break;
  }
  for (unsigned s = 0; s < sequencers; ++s) {
    if (offset == ssop(s) && (value & step_bits(s)) != 0) {
      log_.add_once(comparator_noticed_, now, [&] {
        return name_ +
               ": the digital comparators (ADCSSOPn) are not modelled: every step's result goes to "
               "its FIFO";
      });
    }
  }
  return registers_.store(offset, value);
}

void Adc::check_trigger(unsigned s, Ticks now) {
  const auto em = trigger(s);
  if (em == processor || em == gpio || em == timer || em == always) return;
  log_.add_once(trigger_noticed_, now, [&] {
    return name_ + ": sequencer " + std::to_string(s) + " trigger " + hex(em, 1) +
           " is not modelled (analog comparators and PWM): only the processor (0x0), GPIO (0x4), timer "
           "(0x5) and always (0xF) triggers fire";
  });
}


void Adc::timer_trigger(Ticks now) {
  for (unsigned s = 0; s < sequencers; ++s) {
    if (enabled(s) && trigger(s) == timer) pending_ |= 1U << s;
  }
  start_next(now);
}

void Adc::gpio_trigger(Ticks now) {
  for (unsigned s = 0; s < sequencers; ++s) {
    if (enabled(s) && trigger(s) == gpio) pending_ |= 1U << s;
  }
  start_next(now);
}

// The converter takes one sequence at a time, whole: the triggered
// sequencer of the highest ADCSSPRI priority (0 first) goes next.
void Adc::start_next(Ticks now) {
  if (active_ >= 0) return;
  const auto ready = pending_ & registers_[reg<ADCACTSS>];
  if (ready == 0) return;
  auto best = static_cast<unsigned>(std::countr_zero(ready));
  if ((ready & (ready - 1)) != 0) {
    unsigned best_priority = 4;
    for (unsigned s = best; s < sequencers; ++s) {
      if ((ready >> s & 1U) == 0) continue;
      const auto priority = registers_[reg<ADCSSPRI>] >> (4 * s) & 3U;
      if (priority < best_priority) {
        best = s;
        best_priority = priority;
      }
    }
  }
  pending_ &= ~(1U << best);
  active_ = static_cast<int>(best);
  step_ = 0;
  if (clock_period() != piosc_period) notice_clock(now);
  // A step keeps the time it started with; a change of the ADC clock times the next one.
  conversion_.arm(now + conversion_ticks());
}

void Adc::step_done(Ticks time) {
  const auto s = static_cast<unsigned>(active_);
  auto& q = sequencers_[s];
  const auto ctl = registers_[ssctl_slots[s]] >> (4 * step_) & 0xFU;
  const auto channel = registers_[ssmux_slots[s]] >> (4 * step_) & 0xFU;
  bool overflowed = false;
  if (q.size == fifo_depths[s]) {
    // The result is lost; under the always trigger the sequencer now waits
    // for the FIFO to be read instead of overflowing every few microseconds.
    registers_[reg<ADCOSTAT>] |= 1U << s;
    overflowed = true;
  } else {
    const auto kind = (ctl & ctl_ts) != 0 ? Source::temperature_sensor : source(channel, time);
    if ((ctl & ctl_d) != 0) {
      log_.add_once(differential_noticed_, time, [&] {
        return name_ + ": differential steps (ADCSSCTLn D) are not modelled: converted single-ended";
      });
    }
    q.fifo[(q.head + q.size) % fifo_depths[s]] = {time, kind, static_cast<std::uint8_t>(channel)};
    ++q.size;
    if ((ctl & ctl_ie) != 0) {
      registers_[reg<ADCRIS>] |= 1U << s;
      update_lines();
    }
  }
  const bool last = step_ + 1 == fifo_depths[s];
  if ((ctl & ctl_end) == 0 && !last) {
    ++step_;
    conversion_.arm(time + conversion_ticks());
    return;
  }
  if ((ctl & ctl_end) == 0) {
    log_.add_once(end_noticed_, time, [&] {
      return name_ + ": sequencer " + std::to_string(s) + "'s last step lacks END in ADCSSCTL" + std::to_string(s) +
             ": the sequence ends there";
    });
  }
  active_ = -1;
  if (trigger(s) == always && enabled(s)) {
    if (overflowed) {
      q.held = true;
    } else {
      pending_ |= 1U << s;
    }
  }
  start_next(time);
}

void Adc::notice_clock(Ticks now) {
  log_.add_once(clock_noticed_, now, [&] {
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.6g", 1e6 / static_cast<double>(clock_period()));
    return name_ + ": converting with a " + mhz +
           " MHz ADC clock; ADCPC's rates assume 16 MHz, a sample takes 16 of its clocks at 1 Msps";
  });
}

Adc::Source Adc::source(unsigned channel, Ticks now) {
  if (channel >= AnalogInput::channels) {
    log_.add_once(channel_noticed_, now, [&] {
      return name_ + ": a step selects AIN" + std::to_string(channel) + ", which this part lacks: it reads 0";
    });
    return Source::no_channel;
  }
  const auto bit = 1U << channel;
  if (!pin_is_analog_ || !pin_is_analog_(channel)) {
    if ((pin_noticed_ & bit) == 0) {
      pin_noticed_ |= bit;
      log_.add(now, name_ + ": AIN" + std::to_string(channel) + " converted while " + pin_name(ain_pins[channel]) +
                        " is not an analog input");
    }
    return Source::pin_not_analog;
  }
  if (!input_.drives(channel)) {
    if ((undriven_noticed_ & bit) == 0) {
      undriven_noticed_ |= bit;
      log_.add(now, name_ + ": a step converts AIN" + std::to_string(channel) + ", which nothing drives here: it reads 0");
    }
    return Source::undriven;
  }
  return Source::ain;
}

std::uint32_t Adc::read_fifo(unsigned s, Ticks now) {
  auto& q = sequencers_[s];
  if (q.size == 0) {
    registers_[reg<ADCUSTAT>] |= 1U << s;
    return last_result_;
  }
  const auto result = q.fifo[q.head];
  q.head = (q.head + 1) % fifo_depths[s];
  --q.size;
  std::uint16_t reading = 0;
  unsigned channel = result.channel;
  // The input is asked only now, once per result read: a list of counts
  // then gives one per reading. A pin that does not reach the converter
  // consumes nothing.
  switch (result.source) {
    case Source::ain:
      if (const auto sample = input_.sample(result.channel, result.time)) {
        reading = std::min(*sample, full_scale);  // the converter saturates at full scale
      } else {
        exhausted_ = true;
      }
      break;
    case Source::temperature_sensor:
      reading = temperature_count;
      channel = temperature_channel;
      break;
    default: break;
  }
  last_result_ = reading;
  last_count_ = reading;
  if (q.held && enabled(s)) {
    q.held = false;
    pending_ |= 1U << s;
    start_next(now);
  }
  if (on_result_read) on_result_read(channel, reading, now);
  return reading;
}

// Mostly called with nothing changed for the lines (IM clear): one compare
// then, inline in its callers.
void Adc::update_lines() {
  const auto flagged = registers_[reg<ADCRIS>] & registers_[reg<ADCIM>] & all_sequencers;
  if (flagged != flagged_) set_lines(flagged);
}

void Adc::set_lines(std::uint32_t flagged) {
  flagged_ = flagged;
  for (unsigned s = 0; s < sequencers; ++s) lines_[s].set((flagged >> s & 1U) != 0);
}

}  // namespace vboard
