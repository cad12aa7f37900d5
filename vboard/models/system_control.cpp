#include "system_control.h"

#include <algorithm>

namespace vboard {

namespace {

enum : std::uint32_t {
  RCGC2 = 0x108,
  RCGCGPIO = 0x608,
  RCGCUART = 0x618,
  RCGCADC = 0x638,
  PRGPIO = 0xA08,
  PRUART = 0xA18,
  PRADC = 0xA38,
};

// The legacy RCGC2 also gates the µDMA and USB; only its port bits are kept,
// as no other module it gates is on this board.
constexpr std::uint32_t gpio_ports = 0x3F;  // A..F

const std::array<Register, 7> table{{
    {RCGC2, "RCGC2", 0, gpio_ports},
    {RCGCGPIO, "RCGCGPIO", 0, gpio_ports},
    {RCGCUART, "RCGCUART", 0, 0xFF},
    {RCGCADC, "RCGCADC", 0, 0x03},
    {PRGPIO, "PRGPIO", 0, 0},
    {PRUART, "PRUART", 0, 0},
    {PRADC, "PRADC", 0, 0},
}};

}  // namespace

SystemControl::SystemControl() : registers_(table) { reset(); }

void SystemControl::reset() {
  registers_.reset();
  for (auto& times : ready_at_) times.fill(never);
  next_ = never;
}

std::optional<std::uint32_t> SystemControl::read(std::uint32_t offset, Ticks now) {
  switch (offset) {
    case PRGPIO: return ready_bits(gpio, now);
    case PRUART: return ready_bits(uart, now);
    case PRADC: return ready_bits(adc, now);
    default: return registers_.load(offset);
  }
}

bool SystemControl::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case RCGC2:
      // A write to the legacy register also writes the matching RCGCGPIO bits,
      // set and clear alike. The way back (RCGCGPIO into RCGC2) is not taken:
      // inferred from the data sheet's wording for the RCGC0/RCGCADC pair.
      registers_.store(RCGC2, value);
      [[fallthrough]];
    case RCGCGPIO:
    case RCGCUART:
    case RCGCADC: {
      const auto gating = offset == RCGC2 ? RCGCGPIO : offset;
      registers_.store(gating, value);
      gate(gating == RCGCGPIO ? gpio : gating == RCGCUART ? uart : adc, registers_[gating], now);
      return true;
    }
    default: return registers_.store(offset, value);  // the PR registers ignore stores
  }
}

void SystemControl::gate(Gate g, std::uint32_t enabled, Ticks now) {
  auto& times = ready_at_[g];
  for (unsigned bit = 0; bit < times.size(); ++bit) {
    if ((enabled >> bit & 1U) == 0) {
      times[bit] = never;
    } else if (times[bit] == never) {
      times[bit] = now + ready_delay;  // a bit already set keeps its time
    }
  }
  next_ = scan_next();
}

std::uint32_t SystemControl::ready_bits(Gate g, Ticks now) const {
  std::uint32_t bits = 0;
  const auto& times = ready_at_[g];
  for (unsigned bit = 0; bit < times.size(); ++bit) {
    if (times[bit] <= now) bits |= 1U << bit;
  }
  return bits;
}

void SystemControl::advance(Ticks now) {
  advanced_ = std::max(advanced_, now);
  if (next_ <= advanced_) next_ = scan_next();
}

// next_event() is asked after every access: kept, and scanned again only
// when a gate changes or the time passes it.
Ticks SystemControl::scan_next() const {
  Ticks next = never;
  for (const auto& times : ready_at_) {
    for (const auto t : times) {
      if (t > advanced_ && t < next) next = t;
    }
  }
  return next;
}

ClockState SystemControl::clock_state(Module module, Ticks now) const {
  Ticks ready = never;
  switch (module) {
    case Module::uart0: ready = ready_at_[uart][0]; break;
    case Module::adc0: ready = ready_at_[adc][0]; break;
    default: ready = ready_at_[gpio][static_cast<unsigned>(module) - static_cast<unsigned>(Module::gpio_a)]; break;
  }
  if (ready == never) return ClockState::off;
  return now < ready ? ClockState::settling : ClockState::ready;
}

}  // namespace vboard
