#include "gpio.h"

#include <array>
#include <stdexcept>

namespace vboard {

namespace {

enum : std::uint32_t {
  GPIODATA = 0x3FC,  // one register behind 0x000..0x3FC: address bits 9:2 select the pins
  GPIODIR = 0x400,
  GPIOIS = 0x404,
  GPIOIBE = 0x408,
  GPIOIEV = 0x40C,
  GPIOIM = 0x410,
  GPIORIS = 0x414,
  GPIOMIS = 0x418,
  GPIOICR = 0x41C,
  GPIOAFSEL = 0x420,
  GPIODR2R = 0x500,
  GPIODR4R = 0x504,
  GPIODR8R = 0x508,
  GPIOODR = 0x50C,
  GPIOPUR = 0x510,
  GPIOPDR = 0x514,
  GPIOSLR = 0x518,
  GPIODEN = 0x51C,
  GPIOLOCK = 0x520,
  GPIOCR = 0x524,
  GPIOAMSEL = 0x528,
  GPIOPCTL = 0x52C,
  GPIOADCCTL = 0x530,
  GPIODMACTL = 0x534,
};

constexpr std::uint32_t pins = 0xFF;
constexpr std::uint32_t locked = 1;  // what GPIOLOCK reads while locked

constexpr std::array<std::string_view, 6> port_names{"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE", "GPIOF"};

unsigned port_index(char port) {
  if (port < 'A' || port > 'F') throw std::invalid_argument("GPIO port must be 'A'..'F'");
  return static_cast<unsigned>(port - 'A');
}

std::array<Register, 24> make_table(char port, std::uint32_t commit_reset) {
  // PA0/PA1 come up on function 1 (U0Rx/U0Tx) and PA2..PA5 on 2: inferred.
  const std::uint32_t pctl_reset = port == 'A' ? 0x0022'2211 : 0;
  // The interrupt registers are storage only: no edge or level detection is
  // modelled (no interrupt reaches the core), so GPIORIS stays 0.
  return {{
      {GPIODATA, "GPIODATA", 0, pins},
      {GPIODIR, "GPIODIR", 0, pins},
      {GPIOIS, "GPIOIS", 0, pins},
      {GPIOIBE, "GPIOIBE", 0, pins},
      {GPIOIEV, "GPIOIEV", 0, pins},
      {GPIOIM, "GPIOIM", 0, pins},
      {GPIORIS, "GPIORIS", 0, 0},
      {GPIOMIS, "GPIOMIS", 0, 0},
      {GPIOICR, "GPIOICR", 0, 0},
      {GPIOAFSEL, "GPIOAFSEL", 0, pins},
      {GPIODR2R, "GPIODR2R", 0xFF, pins},
      {GPIODR4R, "GPIODR4R", 0, pins},
      {GPIODR8R, "GPIODR8R", 0, pins},
      {GPIOODR, "GPIOODR", 0, pins},
      {GPIOPUR, "GPIOPUR", 0, pins},
      {GPIOPDR, "GPIOPDR", 0, pins},
      {GPIOSLR, "GPIOSLR", 0, pins},
      {GPIODEN, "GPIODEN", 0, pins},
      {GPIOLOCK, "GPIOLOCK", locked, 0},
      {GPIOCR, "GPIOCR", commit_reset & pins, 0},
      {GPIOAMSEL, "GPIOAMSEL", 0, pins},
      {GPIOPCTL, "GPIOPCTL", pctl_reset, 0xFFFF'FFFF},
      {GPIOADCCTL, "GPIOADCCTL", 0, pins},
      {GPIODMACTL, "GPIODMACTL", 0, pins},
  }};
}

std::uint32_t pin_bit(unsigned pin) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0..7");
  return 1U << pin;
}

// GPIOPCTL has a 4-bit field per pin: each commit bit guards its whole field.
std::uint32_t nibbles(std::uint32_t pin_mask) {
  std::uint32_t mask = 0;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((pin_mask >> pin & 1U) != 0) mask |= 0xFU << (4 * pin);
  }
  return mask;
}

}  // namespace

Gpio::Gpio(char port, std::uint32_t commit_reset)
    : name_(port_names[port_index(port)]), fixed_commit_(commit_reset & pins), registers_(make_table(port, commit_reset)) {}

void Gpio::reset() { registers_.reset(); }

std::string_view Gpio::register_name(std::uint32_t offset) const {
  if (offset < GPIODATA && offset % 4 == 0) return "GPIODATA";
  return registers_.name(offset);
}

std::uint32_t Gpio::data_read(std::uint32_t mask) const {
  const auto dir = registers_[GPIODIR];
  // An input whose digital buffer is off (GPIODEN clear) reads 0.
  const auto inputs = input_levels_ & ~dir & registers_[GPIODEN];
  return ((registers_[GPIODATA] & dir) | inputs) & mask;
}

std::optional<std::uint32_t> Gpio::read(std::uint32_t offset, Ticks /*now*/) {
  if (offset <= GPIODATA) {
    if (offset % 4 != 0) return std::nullopt;
    return data_read(offset >> 2 & pins);
  }
  switch (offset) {
    case GPIOMIS: return registers_[GPIORIS] & registers_[GPIOIM];
    default: return registers_.load(offset);
  }
}

void Gpio::store_committed(std::uint32_t offset, std::uint32_t value, std::uint32_t commit_mask) {
  auto& reg = registers_[offset];
  reg = (reg & ~commit_mask) | (value & commit_mask);
}

bool Gpio::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  if (offset <= GPIODATA) {
    if (offset % 4 != 0) return false;
    const auto mask = offset >> 2 & pins;
    auto& latch = registers_[GPIODATA];
    latch = (latch & ~mask) | (value & mask);
    update_outputs(now);
    return true;
  }
  const auto commit = registers_[GPIOCR];
  switch (offset) {
    case GPIODIR:
      registers_.store(offset, value);
      update_outputs(now);
      return true;
    case GPIOICR: registers_[GPIORIS] &= ~value; return true;
    case GPIOLOCK: registers_[GPIOLOCK] = value == unlock_key ? 0 : locked; return true;
    case GPIOCR:
      if (registers_[GPIOLOCK] != locked) registers_[GPIOCR] = fixed_commit_ | (value & pins);
      return true;
    case GPIOAFSEL:
    case GPIODEN:
      store_committed(offset, value, commit);
      update_outputs(now);
      return true;
    case GPIOAMSEL: store_committed(offset, value, commit); return true;
    case GPIOPCTL: store_committed(offset, value, nibbles(commit)); return true;
    case GPIOPUR:
    case GPIOPDR: {
      // A pull-up and a pull-down exclude each other: setting one clears the other.
      store_committed(offset, value, commit);
      registers_[offset == GPIOPUR ? GPIOPDR : GPIOPUR] &= ~(value & commit);
      return true;
    }
    case GPIODR2R:
    case GPIODR4R:
    case GPIODR8R:
      // One drive strength per pin: setting a bit clears it in the other two.
      for (const auto drive : {GPIODR2R, GPIODR4R, GPIODR8R}) {
        if (drive != offset) registers_[drive] &= ~(value & pins);
      }
      return registers_.store(offset, value);
    default: return registers_.store(offset, value);
  }
}

void Gpio::update_outputs(Ticks now) {
  const auto driving = registers_[GPIODIR] & registers_[GPIODEN] & ~registers_[GPIOAFSEL] & pins;
  const auto latch = registers_[GPIODATA];
  const auto changed = (latch ^ reported_) & driving;
  if (changed == 0) return;
  reported_ ^= changed;
  if (!on_output_change) return;
  for (unsigned pin = 0; pin < 8; ++pin) {
    if ((changed >> pin & 1U) != 0) on_output_change(pin, (latch >> pin & 1U) != 0, now);
  }
}

bool Gpio::is_output(unsigned pin) const { return (registers_[GPIODIR] & pin_bit(pin)) != 0; }

bool Gpio::output_level(unsigned pin) const { return is_output(pin) && (registers_[GPIODATA] & pin_bit(pin)) != 0; }

bool Gpio::is_analog(unsigned pin) const { return (registers_[GPIOAMSEL] & pin_bit(pin)) != 0 && !digital_enabled(pin); }

unsigned Gpio::alternate_function(unsigned pin) const {
  if ((registers_[GPIOAFSEL] & pin_bit(pin)) == 0) return 0;
  return registers_[GPIOPCTL] >> (4 * pin) & 0xFU;
}

bool Gpio::digital_enabled(unsigned pin) const { return (registers_[GPIODEN] & pin_bit(pin)) != 0; }

bool Gpio::input_level(unsigned pin) const { return (input_levels_ & pin_bit(pin)) != 0; }

void Gpio::set_input_level(unsigned pin, bool level) {
  const auto bit = pin_bit(pin);
  input_levels_ = level ? input_levels_ | bit : input_levels_ & ~bit;
}

}  // namespace vboard
