#include "adc.h"

#include <algorithm>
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
  ADCSSPRI = 0x020,
  ADCPSSI = 0x028,
  ADCSAC = 0x030,
  ADCSSMUX3 = 0x0A0,
  ADCSSCTL3 = 0x0A4,
  ADCSSFIFO3 = 0x0A8,
  ADCSSFSTAT3 = 0x0AC,
  ADCPC = 0xFC4,
};

constexpr std::uint32_t sequencers = 0xF;

const std::array<Register, 15> table{{
    {ADCACTSS, "ADCACTSS", 0, sequencers},
    {ADCRIS, "ADCRIS", 0, 0},
    {ADCIM, "ADCIM", 0, sequencers},
    {ADCISC, "ADCISC", 0, 0},
    {ADCOSTAT, "ADCOSTAT", 0, 0},
    {ADCEMUX, "ADCEMUX", 0, 0xFFFF},
    {ADCUSTAT, "ADCUSTAT", 0, 0},
    {ADCSSPRI, "ADCSSPRI", 0x3210, 0x3333},
    {ADCPSSI, "ADCPSSI", 0, 0},
    {ADCSAC, "ADCSAC", 0, 0x7},
    {ADCSSMUX3, "ADCSSMUX3", 0, 0xF},
    {ADCSSCTL3, "ADCSSCTL3", 0, 0xF},
    {ADCSSFIFO3, "ADCSSFIFO3", 0, 0},
    {ADCSSFSTAT3, "ADCSSFSTAT3", 0x100, 0},
    {ADCPC, "ADCPC", 0x7, 0xF},
}};

constexpr std::uint32_t ss3 = 1U << 3;  // sequencer 3's bit in ACTSS, RIS, IM, ISC, OSTAT, USTAT, PSSI
constexpr std::uint32_t actss_busy = 1U << 16;
constexpr unsigned emux_em3_shift = 12;
constexpr std::uint32_t em3_processor = 0x0;
constexpr std::uint32_t em3_always = 0xF;
constexpr std::uint32_t ssctl_ie0 = 1U << 2;
constexpr std::uint32_t ssctl_ts0 = 1U << 3;
constexpr std::uint32_t fstat_empty = 1U << 8;
constexpr std::uint32_t fstat_full = 1U << 12;
constexpr std::uint16_t full_scale = 0xFFF;

}  // namespace

Adc::Adc(AnalogInput& input, std::function<bool()> pin_is_analog)
    : input_(input), pin_is_analog_(std::move(pin_is_analog)), registers_(table) {}

void Adc::reset() {
  registers_.reset();
  conversion_end_ = never;
  fifo_full_ = false;
  last_result_ = 0;
  last_count_.reset();
}

bool Adc::enabled() const { return (registers_[ADCACTSS] & ss3) != 0; }

bool Adc::always_trigger() const { return (registers_[ADCEMUX] >> emux_em3_shift & 0xFU) == em3_always; }

Ticks Adc::conversion_ticks() const {
  Ticks base = conversion_ticks_1msps;
  switch (registers_[ADCPC] & 0xFU) {
    case 0x1: base = 8 * conversion_ticks_1msps; break;  // 125 ksps
    case 0x3: base = 4 * conversion_ticks_1msps; break;  // 250 ksps
    case 0x5: base = 2 * conversion_ticks_1msps; break;  // 500 ksps
    default: break;  // 0x7, and the reserved codes, at 1 Msps
  }
  // Hardware averaging of 2^SAC samples (at most 64) takes as many sample times.
  return base << std::min<std::uint32_t>(registers_[ADCSAC], 6);
}

std::optional<std::uint32_t> Adc::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case ADCACTSS: return registers_[ADCACTSS] | (conversion_end_ != never ? actss_busy : 0);
    case ADCISC: return registers_[ADCRIS] & registers_[ADCIM];
    case ADCSSFIFO3: return read_fifo(now);
    case ADCSSFSTAT3: return fifo_full_ ? fstat_full : fstat_empty;
    default: return registers_.load(offset);
  }
}

bool Adc::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case ADCACTSS: {
      const bool was_enabled = enabled();
      registers_.store(ADCACTSS, value);
      if ((value & ~ss3 & sequencers) != 0) {
        log_.add_once(sequencer_noticed_, now, "ADC0: sample sequencers 0-2 are not modelled: only sequencer 3 converts");
      }
      if (!enabled()) {
        conversion_end_ = never;  // a disabled sequencer abandons its conversion
      } else if (!was_enabled && always_trigger()) {
        conversion_end_ = now + conversion_ticks();
      }
      return true;
    }
    case ADCEMUX: {
      const bool was_always = always_trigger();
      registers_.store(ADCEMUX, value);
      const auto em3 = registers_[ADCEMUX] >> emux_em3_shift & 0xFU;
      if (em3 != em3_processor && em3 != em3_always) {
        log_.add_once(trigger_noticed_, now,
                      "ADC0: sequencer 3 trigger " + hex(em3, 1) +
                          " is not modelled: only the processor (0x0) and always (0xF) triggers fire");
      }
      if (!was_always && always_trigger() && enabled() && conversion_end_ == never) {
        conversion_end_ = now + conversion_ticks();
      }
      return true;
    }
    case ADCISC: registers_[ADCRIS] &= ~(value & sequencers); return true;
    case ADCOSTAT:
    case ADCUSTAT: registers_[offset] &= ~(value & sequencers); return true;
    case ADCPSSI:
      // Under the always trigger the sequencer converts back to back already
      // (or is held by its full FIFO, where another conversion only overflows).
      // A trigger while a conversion is in flight merges with it.
      if ((value & ss3) != 0 && enabled() && !always_trigger() && conversion_end_ == never) {
        conversion_end_ = now + conversion_ticks();
      }
      return true;
    default: return registers_.store(offset, value);
  }
}

void Adc::advance(Ticks now) {
  while (conversion_end_ <= now) complete(conversion_end_);
}

Adc::Source Adc::source(Ticks now) {
  if ((registers_[ADCSSCTL3] & ssctl_ts0) != 0) {
    log_.add_once(temperature_noticed_, now, "ADC0: the temperature sensor is not modelled: its conversions read 0");
    return Source::temperature_sensor;
  }
  if ((registers_[ADCSSMUX3] & 0xFU) != 0) {
    log_.add_once(input_noticed_, now,
                  "ADC0: sequencer 3 converts AIN" + std::to_string(registers_[ADCSSMUX3] & 0xFU) +
                      ", which nothing drives here: it reads 0");
    return Source::other_input;
  }
  if (!pin_is_analog_ || !pin_is_analog_()) {
    log_.add_once(pin_noticed_, now, "ADC0: AIN0 converted while PE3 is not an analog input");
    return Source::pin_not_analog;
  }
  return Source::ain0;
}

void Adc::complete(Ticks time) {
  conversion_end_ = never;
  if (fifo_full_) {
    // The result is lost; under the always trigger the sequencer now waits
    // for the FIFO to be read instead of overflowing every microsecond.
    registers_[ADCOSTAT] |= ss3;
    return;
  }
  fifo_full_ = true;
  fifo_time_ = time;
  fifo_source_ = source(time);
  if ((registers_[ADCSSCTL3] & ssctl_ie0) != 0) registers_[ADCRIS] |= ss3;
  if (always_trigger() && enabled()) conversion_end_ = time + conversion_ticks();
}

std::uint32_t Adc::read_fifo(Ticks now) {
  if (!fifo_full_) {
    registers_[ADCUSTAT] |= ss3;
    return last_result_;
  }
  fifo_full_ = false;
  std::uint16_t count = 0;
  // The input is asked only now, once per result read: a list of counts
  // then gives one per reading. A pin that does not reach the converter
  // consumes nothing.
  if (fifo_source_ == Source::ain0) {
    if (const auto sample = input_.sample(fifo_time_)) {
      count = std::min(*sample, full_scale);  // the converter saturates at full scale
    } else {
      exhausted_ = true;
    }
  }
  last_result_ = count;
  last_count_ = count;
  if (always_trigger() && enabled() && conversion_end_ == never) conversion_end_ = now + conversion_ticks();
  if (on_result_read) on_result_read(count, now);
  return count;
}

}  // namespace vboard
