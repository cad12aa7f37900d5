#include "dwt.h"

#include <algorithm>

namespace vboard {

namespace {

enum : std::uint32_t {
  CTRL = 0x000,
  CYCCNT = 0x004,
  CPICNT = 0x008,
  EXCCNT = 0x00C,
  SLEEPCNT = 0x010,
  LSUCNT = 0x014,
  FOLDCNT = 0x018,
  PCSR = 0x01C,
  COMP0 = 0x020,  // COMPn, MASKn, FUNCTIONn every 16 bytes
};

constexpr std::uint32_t comparators_end = COMP0 + 16 * Dwt::comparators;

constexpr std::uint32_t ctrl_cyccntena = 1U << 0;
// CYCCNTENA, POSTPRESET, POSTINIT, CYCTAP, SYNCTAP, PCSAMPLENA, EXCTRCENA,
// CPIEVTENA .. FOLDEVTENA, CYCEVTENA; NUMCOMP and the NO* bits read as the core has them.
constexpr std::uint32_t ctrl_writable = 0x007F'1FFF;
constexpr std::uint32_t ctrl_profile_counters = 0x1FU << 17;  // CPIEVTENA .. FOLDEVTENA
constexpr std::uint32_t ctrl_packets = (1U << 12) | (1U << 16) | (1U << 22);  // PCSAMPLENA, EXCTRCENA, CYCEVTENA

constexpr std::array<std::string_view, 5> profile_names{"CPICNT", "EXCCNT", "SLEEPCNT", "LSUCNT", "FOLDCNT"};
constexpr std::array<std::string_view, 3 * Dwt::comparators> comparator_names{
    "COMP0", "MASK0", "FUNCTION0", "COMP1", "MASK1", "FUNCTION1",
    "COMP2", "MASK2", "FUNCTION2", "COMP3", "MASK3", "FUNCTION3"};

bool is_comparator(std::uint32_t offset) { return offset >= COMP0 && offset < comparators_end && offset % 16 != 12; }

}  // namespace

Dwt::Dwt(Clocks& clocks) : clocks_(clocks) {
  clocks_.on_system_clock_change([this](Ticks now) {
    // The count so far at the old rate; from here on at the new one.
    if (counting()) settle(now);
  });
  reset();
}

void Dwt::reset() {
  ctrl_ = ctrl_reset;
  trace_enabled_ = false;
  anchor_value_ = 0;
  anchor_time_ = 0;
  period_ = std::max<Ticks>(clocks_.system_period(), 1);
  profile_.fill(0);
}

std::string_view Dwt::register_name(std::uint32_t offset) const {
  switch (offset) {
    case CTRL: return "DWT_CTRL";
    case CYCCNT: return "DWT_CYCCNT";
    case PCSR: return "DWT_PCSR";
    default: break;
  }
  if (offset >= CPICNT && offset <= FOLDCNT && offset % 4 == 0) return profile_names[(offset - CPICNT) / 4];
  if (is_comparator(offset) && offset % 4 == 0) {
    return comparator_names[(offset - COMP0) / 16 * 3 + (offset - COMP0) % 16 / 4];
  }
  return {};
}

// What read() and write() answer: the names register_name() gives them, the
// values after reset, how they are used. A test holds this to the decoding.
std::vector<Register> Dwt::registers() const {
  std::vector<Register> r{{CTRL, "DWT_CTRL", ctrl_reset, ctrl_writable},
                          {CYCCNT, "DWT_CYCCNT", 0, 0xFFFF'FFFF},
                          {PCSR, "DWT_PCSR", no_sample, 0}};
  for (std::uint32_t offset = CPICNT; offset <= FOLDCNT; offset += 4) r.push_back({offset, register_name(offset), 0, 0xFF});
  for (std::uint32_t offset = COMP0; offset < comparators_end; offset += 4) {
    if (is_comparator(offset)) r.push_back({offset, register_name(offset), 0, 0, RegisterAccess::read_write});
  }
  return r;
}

bool Dwt::counting() const { return trace_enabled_ && (ctrl_ & ctrl_cyccntena) != 0; }

std::uint32_t Dwt::cyccnt(Ticks now) const {
  if (!counting() || now <= anchor_time_) return anchor_value_;
  // Modulo 2^32: the counter wraps.
  return anchor_value_ + static_cast<std::uint32_t>((now - anchor_time_) / period_);
}

void Dwt::settle(Ticks now) {
  anchor_value_ = cyccnt(now);
  anchor_time_ = now;
  period_ = std::max<Ticks>(clocks_.system_period(), 1);
}

void Dwt::set_trace_enabled(bool enabled, Ticks now) {
  if (enabled == trace_enabled_) return;
  settle(now);
  trace_enabled_ = enabled;
}

ReadValue Dwt::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case CTRL: return ctrl_;
    case CYCCNT: return cyccnt(now);
    case PCSR:
      log_.add_once(pcsr_noticed_, now,
                    [] { return "DWT: PC sampling is not modelled: DWT_PCSR reads 0xFFFFFFFF (no sample)"; });
      return no_sample;
    default: break;
  }
  if (offset >= CPICNT && offset <= FOLDCNT && offset % 4 == 0) return std::uint32_t{profile_[(offset - CPICNT) / 4]};
  if (is_comparator(offset) && offset % 4 == 0) return 0U;
  return std::nullopt;
}

bool Dwt::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case CTRL: {
      settle(now);
      ctrl_ = (ctrl_ & ~ctrl_writable) | (value & ctrl_writable);
      if ((ctrl_ & ctrl_profile_counters) != 0) {
        log_.add_once(profile_noticed_, now, [] {
          return "DWT: the profiling counters (CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT) are not modelled: they "
                 "hold what is written and do not count";
        });
      }
      if ((ctrl_ & ctrl_packets) != 0) {
        log_.add_once(packets_noticed_, now, [] {
          return "DWT: trace packets (PCSAMPLENA, EXCTRCENA, CYCEVTENA) are not modelled: none is sent";
        });
      }
      return true;
    }
    case CYCCNT:
      anchor_value_ = value;
      anchor_time_ = now;
      period_ = std::max<Ticks>(clocks_.system_period(), 1);
      return true;
    case PCSR: return false;  // read-only
    default: break;
  }
  if (offset >= CPICNT && offset <= FOLDCNT && offset % 4 == 0) {
    profile_[(offset - CPICNT) / 4] = static_cast<std::uint8_t>(value);  // 8-bit counters
    return true;
  }
  if (is_comparator(offset) && offset % 4 == 0) {
    log_.add_once(comparators_noticed_, now, [] {
      return "DWT: the comparators (COMPn, MASKn, FUNCTIONn) are not modelled: they read 0 and ignore writes, "
             "so no watchpoint fires";
    });
    return true;
  }
  return false;
}

bool Dwt::steady_read(std::uint32_t offset, std::uint32_t) const { return offset != CYCCNT; }

}  // namespace vboard
