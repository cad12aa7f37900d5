#include "timer.h"

#include "register_file.h"

#include <algorithm>
#include <iterator>

namespace vboard {

namespace {

enum : std::uint32_t {
  GPTMCFG = 0x000,
  GPTMTAMR = 0x004,
  GPTMTBMR = 0x008,
  GPTMCTL = 0x00C,
  GPTMSYNC = 0x010,
  GPTMIMR = 0x018,
  GPTMRIS = 0x01C,
  GPTMMIS = 0x020,
  GPTMICR = 0x024,
  GPTMTAILR = 0x028,
  GPTMTBILR = 0x02C,
  GPTMTAMATCHR = 0x030,
  GPTMTBMATCHR = 0x034,
  GPTMTAPR = 0x038,
  GPTMTBPR = 0x03C,
  GPTMTAPMR = 0x040,
  GPTMTBPMR = 0x044,
  GPTMTAR = 0x048,
  GPTMTBR = 0x04C,
  GPTMTAV = 0x050,
  GPTMTBV = 0x054,
  GPTMRTCPD = 0x058,
  GPTMTAPS = 0x05C,
  GPTMTBPS = 0x060,
  GPTMTAPV = 0x064,
  GPTMTBPV = 0x068,
  GPTMPP = 0xFC0,
};

constexpr std::uint32_t cfg_32_bit = 0x0;
constexpr std::uint32_t cfg_rtc = 0x1;
constexpr std::uint32_t cfg_split = 0x4;

// GPTMTnMR
constexpr std::uint32_t mr_mode = 0x3;
constexpr std::uint32_t mr_one_shot = 0x1;
constexpr std::uint32_t mr_periodic = 0x2;
constexpr std::uint32_t mr_capture = 0x3;
constexpr std::uint32_t mr_cmr = 1U << 2;
constexpr std::uint32_t mr_ams = 1U << 3;
constexpr std::uint32_t mr_cdir = 1U << 4;
constexpr std::uint32_t mr_mie = 1U << 5;
constexpr std::uint32_t mr_wot = 1U << 6;
constexpr std::uint32_t mr_snaps = 1U << 7;
constexpr std::uint32_t mr_ild = 1U << 8;
constexpr std::uint32_t mr_pwmie = 1U << 9;
constexpr std::uint32_t mr_mrsu = 1U << 10;
constexpr std::uint32_t mr_plo = 1U << 11;
constexpr std::uint32_t mr_writable = 0xFFF;

// GPTMCTL: per half at bit 0 (A) or 8 (B).
constexpr std::uint32_t ctl_en = 1U << 0;
constexpr std::uint32_t ctl_rtcen = 1U << 4;  // A's byte only
constexpr std::uint32_t ctl_ote = 1U << 5;
constexpr std::uint32_t ctl_pwml = 1U << 6;
constexpr std::uint32_t ctl_writable = 0x6F7F;

// GPTMIMR/RIS/MIS/ICR: A's sources in bits 0-4, B's in 8-11, WUE in 16.
// The time-outs sit at bits 0 and 8, but the matches at 4 (TAMRIS) and 11
// (TBMRIS): B has no RTC bit, so its match is not A's shifted by 8.
constexpr std::uint32_t int_timeout = 1U << 0;
constexpr std::uint32_t int_match[2] = {1U << 4, 1U << 11};
constexpr std::uint32_t int_a = 0x1F;
constexpr std::uint32_t int_b = 0xF00;
constexpr std::uint32_t int_writable = 0x1'0F1F;

unsigned shift(unsigned half) { return half * 8; }

// What read() and write() answer, with the values after reset (the 32-bit
// configuration: the A registers hold both halves). The values live in the
// halves, not here: a test holds this table to the decoding.
constexpr auto rw = RegisterAccess::read_write;
constexpr Register table[] = {
    {GPTMCFG, "GPTMCFG", 0, 0x7},
    {GPTMTAMR, "GPTMTAMR", 0, mr_writable},
    {GPTMTBMR, "GPTMTBMR", 0, mr_writable},
    {GPTMCTL, "GPTMCTL", 0, ctl_writable},
    {GPTMIMR, "GPTMIMR", 0, int_writable},
    {GPTMRIS, "GPTMRIS", 0, 0},
    {GPTMMIS, "GPTMMIS", 0, 0},
    {GPTMICR, "GPTMICR", 0, 0, RegisterAccess::write_only},
    {GPTMTAILR, "GPTMTAILR", 0xFFFF'FFFF, 0xFFFF'FFFF},
    {GPTMTBILR, "GPTMTBILR", 0xFFFF, 0xFFFF},
    {GPTMTAMATCHR, "GPTMTAMATCHR", 0xFFFF'FFFF, 0xFFFF'FFFF},
    {GPTMTBMATCHR, "GPTMTBMATCHR", 0xFFFF, 0xFFFF},
    {GPTMTAPR, "GPTMTAPR", 0, 0xFF},
    {GPTMTBPR, "GPTMTBPR", 0, 0xFF},
    {GPTMTAPMR, "GPTMTAPMR", 0, 0xFF},
    {GPTMTBPMR, "GPTMTBPMR", 0, 0xFF},
    {GPTMTAR, "GPTMTAR", 0xFFFF'FFFF, 0},
    {GPTMTBR, "GPTMTBR", 0xFFFF, 0},
    {GPTMTAV, "GPTMTAV", 0xFFFF'FFFF, 0, rw},  // a store sets the count
    {GPTMTBV, "GPTMTBV", 0xFFFF, 0, rw},
    {GPTMTAPV, "GPTMTAPV", 0, 0},
    {GPTMTBPV, "GPTMTBPV", 0, 0},
    {GPTMPP, "GPTMPP", 0, 0},  // SIZE 0: a 16/32-bit timer
};

// Named in diagnostics; an access reaches nothing.
constexpr Unmodelled unmodelled[] = {
    {GPTMSYNC, "GPTMSYNC"}, {GPTMRTCPD, "GPTMRTCPD"}, {GPTMTAPS, "GPTMTAPS"}, {GPTMTBPS, "GPTMTBPS"}};

}  // namespace

Timer::Half::Half(Scheduler& scheduler, Timer& timer, unsigned i)
    : index(i),
      timeout_event(scheduler, [&timer, this](Ticks when) { timer.timed_out(*this, when); }),
      match_event(scheduler, [&timer, this](Ticks when) { timer.matched(*this, when); }) {}

Timer::Timer(unsigned index, Scheduler& scheduler, Clocks& clocks, InterruptLine a, InterruptLine b)
    : index_(index),
      name_("TIMER" + std::to_string(index)),
      clocks_(clocks),
      line_a_(a),
      line_b_(b),
      a_(scheduler, *this, 0),
      b_(scheduler, *this, 1) {
  clocks_.on_system_clock_change([this](Ticks now) {
    // The count so far at the old rate, then on at the new one.
    for (auto* h : {&a_, &b_}) {
      if (h->running && now >= h->anchor) settle(*h, now);
    }
    period_ = std::max<Ticks>(clocks_.system_period(), 1);
    for (auto* h : {&a_, &b_}) {
      if (!h->running) continue;
      if (now >= h->anchor) h->anchor = now;  // else the clock after a timeout: the reload keeps its time
      arm(*h);
    }
  });
  reset();
}

void Timer::reset() {
  cfg_ = ctl_ = imr_ = ris_ = 0;
  period_ = std::max<Ticks>(clocks_.system_period(), 1);
  for (auto* h : {&a_, &b_}) {
    h->mode = h->prescale = h->prescale_match = 0;
    h->load = h->match = 0xFFFF;
    h->running = h->fresh = h->waiting = false;
    h->timeout_event.cancel();
    h->match_event.cancel();
    h->limit = limit_of(*h);
    h->segment_prescale = 0;
    h->anchor = 0;
  }
  // GPTMTAV resets to 0xFFFFFFFF, GPTMTBV to 0xFFFF.
  a_.value = 0xFFFF'FFFF;
  b_.value = 0xFFFF;
  update_lines();
}

std::string_view Timer::register_name(std::uint32_t offset) const {
  for (const auto& r : table) {
    if (r.offset == offset) return r.name;
  }
  for (const auto& r : unmodelled) {
    if (r.offset == offset) return r.name;
  }
  return {};
}

std::vector<Register> Timer::registers() const { return {std::begin(table), std::end(table)}; }

// ---------------------------------------------------------------------------
// The count.

bool Timer::split() const { return cfg_ == cfg_split; }
bool Timer::counts_up(const Half& h) const { return (h.mode & mr_cdir) != 0; }

bool Timer::modelled(const Half& h) const {
  if (cfg_ != cfg_32_bit && cfg_ != cfg_split) return false;
  if (!split() && h.index == 1) return false;  // B is unused while A is 32 bits wide
  const auto mode = h.mode & mr_mode;
  return (mode == mr_one_shot || mode == mr_periodic) && (h.mode & mr_ams) == 0;
}

std::uint64_t Timer::wrap() const { return split() ? std::uint64_t{1} << 24 : std::uint64_t{1} << 32; }

std::uint64_t Timer::limit_of(const Half& h) const {
  if (!split()) return std::uint64_t{b_.load} << 16 | a_.load;
  // Split, counting down, the prescaler divides: each of the 16-bit
  // counter's steps takes TnPR + 1 clocks. Counting up it extends the count
  // as bits 23:16.
  const std::uint64_t pr = h.prescale;
  return counts_up(h) ? pr << 16 | h.load : (std::uint64_t{h.load} + 1) * (pr + 1) - 1;
}

std::uint64_t Timer::start_of(const Half& h) const { return counts_up(h) ? 0 : limit_of(h); }

std::uint64_t Timer::match_of(const Half& h) const {
  if (!split()) return std::uint64_t{b_.match} << 16 | a_.match;
  const std::uint64_t pr = h.segment_prescale;
  if (counts_up(h)) return std::uint64_t{h.prescale_match} << 16 | h.match;
  return std::uint64_t{h.match} * (pr + 1) + std::min<std::uint64_t>(h.prescale_match, pr);
}

std::uint64_t Timer::to_timeout(const Half& h) const {
  // Down: to 0; up: to the limit, through the top of the count if it is past it.
  return counts_up(h) ? (h.limit + wrap() - h.value) % wrap() : h.value;
}

std::uint64_t Timer::count_at(const Half& h, Ticks now) const {
  if (!h.running) return h.value;
  if (now < h.anchor) return h.before;
  const std::uint64_t steps = std::min<std::uint64_t>((now - h.anchor) / period(), to_timeout(h));
  return counts_up(h) ? (h.value + steps) % wrap() : h.value - steps;
}

std::uint32_t Timer::value_register(const Half& h, Ticks now) const {
  const auto counted = count_at(h, now);
  if (!split()) return static_cast<std::uint32_t>(counted);
  if (counts_up(h)) return static_cast<std::uint32_t>(counted & 0xFF'FFFF);
  // Down with the prescaler: bits 23:16 are the prescaler's own count.
  const std::uint64_t pr = h.segment_prescale + 1;
  return static_cast<std::uint32_t>((counted % pr) << 16 | ((counted / pr) & 0xFFFF));
}

std::uint64_t Timer::count_of_value(const Half& h, std::uint32_t value) const {
  if (!split()) return value;
  if (counts_up(h)) return value & 0xFF'FFFF;
  const std::uint64_t pr = h.segment_prescale;
  return std::uint64_t{value & 0xFFFF} * (pr + 1) + std::min<std::uint64_t>(value >> 16 & 0xFF, pr);
}

void Timer::settle(Half& h, Ticks now) {
  if (!h.running || now < h.anchor) return;
  const std::uint64_t steps = std::min<std::uint64_t>((now - h.anchor) / period(), to_timeout(h));
  if (steps == 0) return;
  h.value = count_at(h, now);
  h.anchor += steps * period();
  h.fresh = false;
}

void Timer::load(Half& h, std::uint64_t value, Ticks anchor, bool fresh) {
  h.value = value;
  h.anchor = anchor;
  h.fresh = fresh;
}

// A stopped half shows the count it would start from, with TnILR and TnPR as they are.
void Timer::hold_start(Half& h) {
  h.limit = limit_of(h);
  h.segment_prescale = h.prescale;
  h.value = start_of(h);
}

void Timer::start(Half& h, Ticks now) {
  // The data sheet's counts at an enable: TnILR (and TnPR) counting down, 0 up.
  h.limit = limit_of(h);
  h.segment_prescale = h.prescale;
  if (h.limit == 0) {
    log_.add_unique(now, name_ +
                             ": an interval load of 0 would time out on every clock; not modelled, the timer does not "
                             "count");
    return;
  }
  h.running = true;
  load(h, start_of(h), now, true);
  arm(h);
}

void Timer::enable(Half& h, Ticks now) {
  if ((h.mode & mr_wot) == 0) {
    start(h, now);
    return;
  }
  // It holds its start count until the trigger.
  hold_start(h);
  h.waiting = true;
}

// Inferred: the half starts on the clock of the time-out, as if enabled then;
// a trigger while it counts changes nothing.
void Timer::triggered(Half& h, Ticks when) {
  if (!h.waiting) return;
  h.waiting = false;
  start(h, when);
}

void Timer::stop(Half& h, Ticks now) {
  h.waiting = false;
  settle(h, now);
  h.value = count_at(h, now);
  h.running = false;
  h.timeout_event.cancel();
  h.match_event.cancel();
}

void Timer::arm(Half& h) {
  if (!h.running) {
    h.timeout_event.cancel();
    h.match_event.cancel();
    return;
  }
  const Ticks p = period();
  std::uint64_t timeout = to_timeout(h);
  // A timeout on the anchor's own count happened before it unless the anchor is a load.
  if (timeout == 0 && !h.fresh) timeout = h.limit + 1;
  // The match, if it comes in this segment (a later one is armed at its
  // timeout), armed first: a match at the timeout's time fires before it.
  h.match_event.cancel();
  const auto match = match_of(h);
  if ((h.mode & mr_mie) != 0 && match <= h.limit && (counts_up(h) || match <= h.value)) {
    const std::uint64_t steps = counts_up(h) ? (match + wrap() - h.value) % wrap() : h.value - match;
    if (steps <= timeout && (steps > 0 || h.fresh)) h.match_event.arm(h.anchor + steps * p);
  }
  h.timeout_event.arm(h.anchor + timeout * p);
}

void Timer::timed_out(Half& h, Ticks when) {
  ris_ |= int_timeout << shift(h.index);
  update_lines();
  if ((ctl_ & ctl_ote << shift(h.index)) != 0 && adc_trigger) adc_trigger(when);
  if (split() && h.index == 0) {
    triggered(b_, when);
  } else if (next_in_chain) {
    next_in_chain(when);
  }
  const bool periodic = (h.mode & mr_mode) == mr_periodic;
  if (!periodic) {
    // One-shot: the timer stops and clears TnEN; inferred: it holds its start count again.
    ctl_ &= ~(ctl_en << shift(h.index));
    h.running = false;
    h.match_event.cancel();
    hold_start(h);
    return;
  }
  // The next clock reloads, with TnILR and TnPR as they are now (TnILD set defers writes to here).
  h.before = counts_up(h) ? h.limit : 0;
  h.limit = limit_of(h);
  h.segment_prescale = h.prescale;
  if (h.limit == 0) {
    stop(h, when);
    return;
  }
  load(h, start_of(h), when + period(), true);
  arm(h);
}

void Timer::matched(Half& h, Ticks) {
  ris_ |= int_match[h.index];
  update_lines();
}

void Timer::update_lines() {
  line_a_.set((ris_ & imr_ & int_a) != 0);
  line_b_.set((ris_ & imr_ & int_b) != 0);
}

void Timer::check_modes(Ticks now) {
  if (cfg_ == cfg_rtc) log_.add_unique(now, name_ + ": GPTMCFG 0x1, the 32-bit RTC, is not modelled");
  if (cfg_ != cfg_32_bit && cfg_ != cfg_rtc && cfg_ != cfg_split) {
    log_.add_unique(now, name_ + ": GPTMCFG " + hex(cfg_, 1) + " is reserved");
  }
  if ((ctl_ & ctl_rtcen) != 0) log_.add_unique(now, name_ + ": GPTMCTL RTCEN (RTC) is not modelled");
  for (const auto* h : {&a_, &b_}) {
    if (!split() && h->index == 1) continue;
    const char* reg = h->index == 0 ? ": GPTMTAMR" : ": GPTMTBMR";  // joined to name_ only for a notice
    const auto mode = h->mode & mr_mode;
    if (mode == mr_capture) {
      log_.add_unique(now,
                      name_ + reg + ((h->mode & mr_cmr) != 0 ? " selects edge-time capture" : " selects edge-count capture") +
                          ", which is not modelled");
    } else if ((h->mode & mr_ams) != 0) {
      log_.add_unique(now, name_ + reg + " selects PWM, which is not modelled");
    } else if (mode == 0 && (ctl_ & ctl_en << shift(h->index)) != 0) {
      log_.add_unique(now, name_ + reg + " mode 0 is reserved");
    }
    struct Flag {
      std::uint32_t bit;
      const char* what;
    };
    if ((h->mode & mr_wot) != 0 && h->index == 0 && index_ == 0) {
      // The data sheet asks that GPTM0's TAWOT stay clear: nothing comes before it.
      log_.add_unique(now, name_ + reg + " sets wait-on-trigger (TAWOT), but no timer precedes timer 0 in the "
                                         "daisy chain: it waits for ever");
    }
    for (const auto& f : {Flag{mr_snaps, "snapshots (TnSNAPS)"},
                          Flag{mr_pwmie, "PWM interrupts (TnPWMIE)"}, Flag{mr_mrsu, "deferred match updates (TnMRSU)"},
                          Flag{mr_plo, "PWM legacy operation (TnPLO)"}}) {
      if ((h->mode & f.bit) != 0) log_.add_unique(now, name_ + reg + " sets " + f.what + ", which is not modelled");
    }
    if ((ctl_ & ctl_pwml << shift(h->index)) != 0) {
      log_.add_unique(now, name_ + ": GPTMCTL TnPWML (PWM output level) is not modelled");
    }
  }
}

// ---------------------------------------------------------------------------
// Registers.

// The counters and prescalers move between events.
bool Timer::steady_read(std::uint32_t offset, std::uint32_t) const {
  switch (offset) {
    case GPTMTAR:
    case GPTMTBR:
    case GPTMTAV:
    case GPTMTBV:
    case GPTMTAPV:
    case GPTMTBPV: return false;
    default: return true;
  }
}

ReadValue Timer::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case GPTMCFG:
      return cfg_;
    case GPTMTAMR:
      return a_.mode;
    case GPTMTBMR:
      return b_.mode;
    case GPTMCTL:
      return ctl_;
    case GPTMIMR:
      return imr_;
    case GPTMRIS:
      return ris_;
    case GPTMMIS:
      return ris_ & imr_;
    case GPTMICR:
      return 0U;
    case GPTMTAILR:
      return split() ? a_.load : std::uint32_t{b_.load} << 16 | a_.load;
    case GPTMTBILR:
      return b_.load;
    case GPTMTAMATCHR:
      return split() ? a_.match : std::uint32_t{b_.match} << 16 | a_.match;
    case GPTMTBMATCHR:
      return b_.match;
    case GPTMTAPR:
      return a_.prescale;
    case GPTMTBPR:
      return b_.prescale;
    case GPTMTAPMR:
      return a_.prescale_match;
    case GPTMTBPMR:
      return b_.prescale_match;
    // In one-shot and periodic modes TnR holds the counter's 16 bits (split)
    // and TnV adds the prescaler's count in bits 23:16.
    case GPTMTAR:
      return split() ? value_register(a_, now) & 0xFFFF : value_register(a_, now);
    case GPTMTBR:
      return value_register(b_, now) & 0xFFFF;
    case GPTMTAV:
      return value_register(a_, now);
    case GPTMTBV:
      return split() ? value_register(b_, now) : value_register(b_, now) & 0xFFFF;
    case GPTMTAPV:
      return split() ? value_register(a_, now) >> 16 & 0xFF : 0U;
    case GPTMTBPV:
      return split() ? value_register(b_, now) >> 16 & 0xFF : 0U;
    case GPTMPP:
      return 0U;  // SIZE 0: a 16/32-bit timer
    default:
      return std::nullopt;  // GPTMSYNC, GPTMRTCPD, GPTMTnPS: named, not modelled
  }
}

bool Timer::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case GPTMCFG:
      for (auto* h : {&a_, &b_}) stop(*h, now);
      cfg_ = value & 0x7;
      // Inferred: a new configuration loads both halves' start counts, as the
      // data sheet asks for it to be written with the timers disabled.
      for (auto* h : {&a_, &b_}) {
        h->limit = limit_of(*h);
        h->segment_prescale = h->prescale;
        h->value = start_of(*h);
        if ((ctl_ & ctl_en << shift(h->index)) != 0 && modelled(*h)) enable(*h, now);
      }
      check_modes(now);
      return true;
    case GPTMTAMR:
    case GPTMTBMR: {
      auto& h = half(offset == GPTMTBMR);
      settle(h, now);
      const auto counted = count_at(h, now);
      h.mode = value & mr_writable;
      h.value = counted;
      h.limit = limit_of(h);
      if ((h.running || h.waiting) && !modelled(h)) stop(h, now);
      // Inferred: a waiting half whose TnWOT is cleared starts as an enable would.
      if (h.waiting && (h.mode & mr_wot) == 0) triggered(h, now);
      arm(h);
      check_modes(now);
      return true;
    }
    case GPTMCTL: {
      const auto before = ctl_;
      ctl_ = value & ctl_writable;
      for (auto* h : {&a_, &b_}) {
        const auto en = ctl_en << shift(h->index);
        if ((ctl_ & en) != 0 && (before & en) == 0 && modelled(*h)) enable(*h, now);
        if ((ctl_ & en) == 0 && (before & en) != 0) stop(*h, now);
      }
      check_modes(now);
      return true;
    }
    case GPTMIMR:
      imr_ = value & int_writable;
      update_lines();
      return true;
    case GPTMICR:
      ris_ &= ~value;
      update_lines();
      return true;
    case GPTMRIS:
    case GPTMMIS:
    case GPTMTAR:
    case GPTMTBR:
    case GPTMTAPV:
    case GPTMTBPV:
    case GPTMPP:
      return true;  // read-only
    case GPTMTAILR:
    case GPTMTBILR: {
      const bool b = offset == GPTMTBILR;
      if (!b && !split()) {
        b_.load = static_cast<std::uint16_t>(value >> 16);
      }
      half(b).load = static_cast<std::uint16_t>(value);
      auto& h = half(b && split());
      if (!h.running) {
        h.limit = limit_of(h);
        h.value = start_of(h);
      } else if ((h.mode & mr_ild) == 0) {
        // TnILD clear: the new load reaches the counter on the next clock.
        // Counting up it is the new top, which the count may already be past.
        settle(h, now);
        h.limit = limit_of(h);
        if (!counts_up(h)) load(h, h.limit, now, false);
        arm(h);
      }
      return true;
    }
    case GPTMTAMATCHR:
    case GPTMTBMATCHR: {
      const bool b = offset == GPTMTBMATCHR;
      if (!b && !split()) b_.match = static_cast<std::uint16_t>(value >> 16);
      half(b).match = static_cast<std::uint16_t>(value);
      auto& h = half(b && split());
      settle(h, now);
      arm(h);
      return true;
    }
    case GPTMTAPR:
    case GPTMTBPR: {
      // A prescaler written while counting takes effect at the next reload.
      auto& h = half(offset == GPTMTBPR);
      h.prescale = value & 0xFF;
      if (!h.running) hold_start(h);
      return true;
    }
    case GPTMTAPMR:
    case GPTMTBPMR: {
      auto& h = half(offset == GPTMTBPMR);
      h.prescale_match = value & 0xFF;
      settle(h, now);
      arm(h);
      return true;
    }
    case GPTMTAV:
    case GPTMTBV: {
      auto& h = half(offset == GPTMTBV);
      settle(h, now);
      load(h, count_of_value(h, value), now, false);
      arm(h);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vboard
