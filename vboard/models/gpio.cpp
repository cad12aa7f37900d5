#include "gpio.h"

#include <array>
#include <stdexcept>
#include <string>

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

// The constructor calls this before commit_reset() and make_table(), which accept any letter, so a
// bad port throws here first.
unsigned port_index(char port) {
  if (port < 'A' || port > 'F') throw std::invalid_argument("GPIO port must be 'A'..'F'");
  return static_cast<unsigned>(port - 'A');
}

// The protected pins' commit bits are clear after reset (PC0-3 the JTAG/SWD
// pins, PD7 and PF0 the NMI-capable ones); every other bit is fixed at 1.
std::uint32_t commit_reset(char port) {
  switch (port) {
    case 'C': return 0xF0;
    case 'D': return 0x7F;
    case 'F': return 0xFE;
    default: return 0xFF;
  }
}

std::array<Register, 36> make_table(char port) {
  // PC0-3 come up as JTAG/SWD: alternate function 1, digital, pulled up.
  const std::uint32_t jtag = port == 'C' ? 0x0F : 0;
  // PA0/PA1 come up on function 1 (U0Rx/U0Tx), PA2..PA5 on 2 (SSI0) and
  // PB2/PB3 on 3 (I2C0), with GPIOAFSEL clear: inferred.
  const std::uint32_t pctl_reset = port == 'A' ? 0x0022'2211 : port == 'B' ? 0x0000'3300 : port == 'C' ? 0x0000'1111 : 0;
  return {{
      {GPIODATA, "GPIODATA", 0, pins},
      {GPIODIR, "GPIODIR", 0, pins},
      {GPIOIS, "GPIOIS", 0, pins},
      {GPIOIBE, "GPIOIBE", 0, pins},
      {GPIOIEV, "GPIOIEV", 0, pins},
      {GPIOIM, "GPIOIM", 0, pins},
      {GPIORIS, "GPIORIS", 0, 0},  // latched edges; level bits are computed
      {GPIOMIS, "GPIOMIS", 0, 0},
      {GPIOICR, "GPIOICR", 0, 0, RegisterAccess::write_only},
      {GPIOAFSEL, "GPIOAFSEL", jtag, pins},
      {GPIODR2R, "GPIODR2R", 0xFF, pins},
      {GPIODR4R, "GPIODR4R", 0, pins},
      {GPIODR8R, "GPIODR8R", 0, pins},
      {GPIOODR, "GPIOODR", 0, pins},
      {GPIOPUR, "GPIOPUR", jtag, pins},
      {GPIOPDR, "GPIOPDR", 0, pins},
      {GPIOSLR, "GPIOSLR", 0, pins},
      {GPIODEN, "GPIODEN", jtag, pins},
      {GPIOLOCK, "GPIOLOCK", locked, 0, RegisterAccess::read_write},  // the key unlocks
      {GPIOCR, "GPIOCR", commit_reset(port), 0, RegisterAccess::read_write},  // while unlocked
      {GPIOAMSEL, "GPIOAMSEL", 0, pins},
      {GPIOPCTL, "GPIOPCTL", pctl_reset, 0xFFFF'FFFF},
      {GPIOADCCTL, "GPIOADCCTL", 0, pins},
      {GPIODMACTL, "GPIODMACTL", 0, pins},
      {0xFD0, "GPIOPeriphID4", 0x00, 0},
      {0xFD4, "GPIOPeriphID5", 0x00, 0},
      {0xFD8, "GPIOPeriphID6", 0x00, 0},
      {0xFDC, "GPIOPeriphID7", 0x00, 0},
      {0xFE0, "GPIOPeriphID0", 0x61, 0},
      {0xFE4, "GPIOPeriphID1", 0x00, 0},
      {0xFE8, "GPIOPeriphID2", 0x18, 0},
      {0xFEC, "GPIOPeriphID3", 0x01, 0},
      {0xFF0, "GPIOPCellID0", 0x0D, 0},
      {0xFF4, "GPIOPCellID1", 0xF0, 0},
      {0xFF8, "GPIOPCellID2", 0x05, 0},
      {0xFFC, "GPIOPCellID3", 0xB1, 0},
  }};
}

std::uint32_t pin_bit(unsigned pin) {
  if (pin > 7) throw std::out_of_range("GPIO pin must be 0..7");
  return 1U << pin;
}

// The byte lanes of a naturally aligned access; 0 for a misaligned one.
std::uint32_t lanes_of(std::uint32_t offset, unsigned size) {
  // The size is tested first, so a size of 0 never reaches the modulo.
  if ((size != 1 && size != 2 && size != 4) || offset % size != 0) return 0;
  // A word is handled apart because shifting a 32-bit 1 by 32 is undefined. A halfword at 0x52E
  // gives 0xFFFF << 16, that is 0xFFFF0000.
  const std::uint32_t ones = size == 4 ? 0xFFFF'FFFF : (1U << (8 * size)) - 1;
  return ones << (8 * (offset % 4));
}

}  // namespace

// Runs inside the port's own constructor, so it may use only members declared before ahb_; name_
// is one of them.
Gpio::Aperture::Aperture(Gpio& port) : port_(port), name_(std::string(port.name()) + " AHB") {}

ReadValue Gpio::Aperture::read(std::uint32_t offset, unsigned size, Ticks now) {
  if (!port_.selected(true, now)) return std::nullopt;
  return port_.load(offset, size);
}

bool Gpio::Aperture::write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) {
  return port_.selected(true, now) && port_.store(offset, value, size, now);
}

Gpio::Gpio(char port, InterruptLine irq)
    : port_(port),
      name_(port_names[port_index(port)]),
      fixed_commit_(commit_reset(port)),
      registers_(make_table(port)),
      irq_(irq),
      ahb_(*this) {
  // Taking both snapshots here keeps the first update() from seeing reset levels as edges: port C
  // starts with its pull-ups on pins 0-3, so levels_ and inputs_ both begin at 0x0F.
  levels_ = compute_levels();
  inputs_ = static_cast<std::uint8_t>(levels_ & registers_[GPIODEN]);
}

void Gpio::reset() {
  registers_.reset();
  ++function_generation_;
  reported_ = 0;
  // The outside's drives are not registers and survive the reset, so the levels come from them
  // together with the reset register values.
  levels_ = compute_levels();
  inputs_ = static_cast<std::uint8_t>(levels_ & registers_[GPIODEN]);
  irq_.set(false);
}

std::string_view Gpio::register_name(std::uint32_t offset) const {
  if (offset < GPIODATA) return "GPIODATA";
  return registers_.name(offset & ~3U);
}

bool Gpio::selected(bool ahb, Ticks now) {
  if (on_ahb() == ahb) return true;
  const auto index = static_cast<unsigned>(port_ - 'A');
  // The flag belongs to the aperture that was tried, so each one gives at most one notice. The
  // address in the text is that of the selected aperture: port C reached on its AHB side names
  // 0x40006000.
  log_.add_once(aperture_noticed_[ahb ? 1 : 0], now, [&] {
    return std::string(name_) + ": reached on its " + (ahb ? "AHB" : "APB") +
           " aperture while GPIOHBCTL puts it on the " + (ahb ? "APB" : "AHB") + " one (" +
           hex(ahb ? apb_bases[index] : ahb_base(index), 8) + "): accesses there are refused";
  });
  return false;
}

ReadValue Gpio::read(std::uint32_t offset, Ticks now) { return read(offset, 4, now); }

bool Gpio::write(std::uint32_t offset, std::uint32_t value, Ticks now) { return write(offset, value, 4, now); }

ReadValue Gpio::read(std::uint32_t offset, unsigned size, Ticks now) {
  if (!selected(false, now)) return std::nullopt;
  return load(offset, size);
}

bool Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) {
  // The short circuit matters: a refused access must not change a register.
  return selected(false, now) && store(offset, value, size, now);
}

std::uint32_t Gpio::data_read(std::uint32_t mask) const {
  const auto dir = registers_[GPIODIR];
  // An input whose digital buffer is off (GPIODEN clear) reads 0.
  const auto inputs = levels_ & ~dir & registers_[GPIODEN];
  // Output pins read back their latch, not the level at the pin. With direction 0x0F, latch 0x05
  // and enabled inputs high on 0x30, the result is 0x35 before masking.
  return ((registers_[GPIODATA] & dir) | inputs) & mask;
}

ReadValue Gpio::load(std::uint32_t offset, unsigned size) {
  const auto lanes = lanes_of(offset, size);
  if (lanes == 0) return std::nullopt;
  const auto word = offset & ~3U;
  std::uint32_t value = 0;
  if (word <= GPIODATA) {
    // The mask comes from the address: offset 0x00C gives 0x00C >> 2 = 3, so only pins 0 and 1 are
    // read and the others return 0.
    value = data_read(word >> 2 & pins);
  } else if (word == GPIOMIS) {
    // Computed on each read; GPIORIS already includes the active level bits, which
    // update_interrupts() keeps there.
    value = registers_[GPIORIS] & registers_[GPIOIM];
  } else if (const auto loaded = registers_.load(word)) {
    value = *loaded;
  } else {
    return std::nullopt;
  }
  return (value & lanes) >> (8 * (offset % 4));
}

bool Gpio::store(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) {
  const auto lanes = lanes_of(offset, size);
  if (lanes == 0) return false;
  // Moves the value into its lanes: byte 0x5A stored at 0x52D becomes 0x5A00 with lanes 0xFF00.
  // Bits above the access size are dropped later by the lane mask.
  return store_word(offset & ~3U, value << (8 * (offset % 4)), lanes, now);
}

// Bits outside the commit mask keep their old value without the store being refused. The
// generation advances even if nothing changed, so callers may recompute needlessly but never miss
// a change.
void Gpio::store_committed(std::uint32_t offset, std::uint32_t value, std::uint32_t commit_mask) {
  auto& reg = registers_[offset];
  reg = (reg & ~commit_mask) | (value & commit_mask);
  ++function_generation_;
}

// `lanes`: the bits the access carries; the others keep their values (a
// byte store to GPIOPCTL changes two pins' fields).
bool Gpio::store_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks now) {
  if (offset <= GPIODATA) {
    const auto mask = offset >> 2 & pins & lanes;
    auto& latch = registers_[GPIODATA];
    latch = (latch & ~mask) | (value & mask);
    update(now);
    return true;
  }
  if (registers_.find(offset) == nullptr) return false;
  const auto set = value & lanes;  // the bits this access writes as 1
  const auto merged = (registers_[offset] & ~lanes) | set;
  const auto commit = registers_[GPIOCR];
  switch (offset) {
    case GPIOICR: registers_[GPIORIS] &= ~(set & pins); break;  // level-detected bits are computed and stay
    case GPIOLOCK: registers_[GPIOLOCK] = lanes == 0xFFFF'FFFF && value == unlock_key ? 0 : locked; return true;
    case GPIOCR:
      // The write that commits re-applies the lock: each change of GPIOCR needs the key again.
      if (registers_[GPIOLOCK] != locked) registers_[GPIOCR] = fixed_commit_ | (merged & pins);
      registers_[GPIOLOCK] = locked;
      return true;
    case GPIOAFSEL:
    case GPIODEN: store_committed(offset, merged, commit); break;
    // Not among the registers GPIOCR guards: a protected pin still takes them.
    case GPIOAMSEL: store_committed(offset, merged, pins); break;
    case GPIOPCTL: store_committed(offset, merged, 0xFFFF'FFFF); return true;
    case GPIOPUR:
    case GPIOPDR:
      // A pull-up and a pull-down exclude each other: setting one clears the other.
      store_committed(offset, merged, commit);
      registers_[offset == GPIOPUR ? GPIOPDR : GPIOPUR] &= ~(set & commit);
      break;
    case GPIODR2R:
    case GPIODR4R:
    case GPIODR8R:
      // One drive strength per pin: setting a bit clears it in the other two.
      for (const auto drive : {GPIODR2R, GPIODR4R, GPIODR8R}) {
        if (drive != offset) registers_[drive] &= ~(set & pins);
      }
      registers_.store(offset, merged);
      return true;
    default: registers_.store(offset, merged); break;
  }
  update(now);
  return true;
}

std::uint8_t Gpio::compute_levels() const {
  const auto driving = registers_[GPIODIR] & registers_[GPIODEN] & ~registers_[GPIOAFSEL];
  const auto latch = registers_[GPIODATA];
  const auto push_high = driving & latch & ~registers_[GPIOODR];  // open drain only ever pulls low
  const auto push_low = driving & ~latch;
  const auto open = ~(push_high | push_low);
  const std::uint32_t outside = drive_high_ | drive_low_;  // 8-bit masks: no sign to lose
  const auto level = push_high | (open & drive_high_) | (open & ~outside & registers_[GPIOPUR]);
  return static_cast<std::uint8_t>(level & pins);
}

void Gpio::update(Ticks now) {
  const auto old_levels = levels_;
  levels_ = compute_levels();
  update_interrupts(levels_, now);

  const auto driving = registers_[GPIODIR] & registers_[GPIODEN] & ~registers_[GPIOAFSEL] & pins;
  const auto latch = registers_[GPIODATA];
  const auto changed_output = (latch ^ reported_) & driving;
  if (changed_output != 0) {
    reported_ = static_cast<std::uint8_t>(reported_ ^ changed_output);
    if (on_output_change) {
      for (unsigned pin = 0; pin < 8; ++pin) {
        if ((changed_output >> pin & 1U) != 0) on_output_change(pin, (latch >> pin & 1U) != 0, now);
      }
    }
  }
  const auto changed = static_cast<std::uint8_t>(old_levels ^ levels_);
  if (changed != 0 && on_pin_change) {
    for (unsigned pin = 0; pin < 8; ++pin) {
      if ((unsigned{changed} >> pin & 1U) != 0) on_pin_change(port_, pin, (unsigned{levels_} >> pin & 1U) != 0, now);
    }
  }
}

// The detector sees a pin through its digital input buffer (GPIODEN). An
// edge-sensitive pin (GPIOIS clear) latches its GPIORIS bit on the edge
// GPIOIBE/GPIOIEV select until GPIOICR clears it; a level-sensitive one's
// bit follows the level. Changing the sense registers detects nothing by
// itself (the data sheet's spurious interrupts are not modelled).
void Gpio::update_interrupts(std::uint8_t new_levels, Ticks now) {
  const std::uint32_t before = inputs_;
  // Compared through GPIODEN, so enabling the buffer of a pin that is already high counts as a
  // rising edge.
  const std::uint32_t after = new_levels & registers_[GPIODEN];
  inputs_ = static_cast<std::uint8_t>(after);
  const auto is = registers_[GPIOIS];
  const auto iev = registers_[GPIOIEV];
  const auto ibe = registers_[GPIOIBE];
  const auto rising = ~before & after;
  const auto falling = before & ~after;
  // GPIOIBE takes either edge; otherwise GPIOIEV picks rising when set and falling when clear.
  // Pins in level mode are masked out.
  const auto edges = ((ibe & (rising | falling)) | (~ibe & ((iev & rising) | (~iev & falling)))) & ~is & pins;
  // Uses the present sense settings for the earlier inputs too, so a store to GPIOIS or GPIOIEV
  // alone never looks like a level becoming active.
  const auto level_before = ((iev & before) | (~iev & ~before)) & is & pins;
  const auto level_after = ((iev & after) | (~iev & ~after)) & is & pins;
  auto& ris = registers_[GPIORIS];
  // Edge pins keep what they latched; level pins are rebuilt from the current input, so their bit
  // drops when the level does, and clearing it through GPIOICR has no lasting effect while the
  // level is active.
  ris = ((ris | edges) & ~is & pins) | level_after;
  // Fires once when a level becomes active, not on each update while it holds, and regardless of
  // GPIOIM.
  if (((edges | (level_after & ~level_before)) & registers_[GPIOADCCTL]) != 0 && on_adc_trigger) on_adc_trigger(now);
  irq_.set((ris & registers_[GPIOIM]) != 0);
}

bool Gpio::is_output(unsigned pin) const { return (registers_[GPIODIR] & pin_bit(pin)) != 0; }

bool Gpio::output_level(unsigned pin) const { return is_output(pin) && (registers_[GPIODATA] & pin_bit(pin)) != 0; }

bool Gpio::is_analog(unsigned pin) const { return (registers_[GPIOAMSEL] & pin_bit(pin)) != 0 && !digital_enabled(pin); }

unsigned Gpio::alternate_function(unsigned pin) const {
  if ((registers_[GPIOAFSEL] & pin_bit(pin)) == 0) return 0;
  // Picks the pin's 4-bit field: 0x00222211 shifted right by 8 for pin 2 gives function 2.
  return registers_[GPIOPCTL] >> (4 * pin) & 0xFU;
}

bool Gpio::digital_enabled(unsigned pin) const { return (registers_[GPIODEN] & pin_bit(pin)) != 0; }

bool Gpio::pin_level(unsigned pin) const { return (levels_ & pin_bit(pin)) != 0; }

void Gpio::drive(unsigned pin, Drive drive, Ticks now) {
  // pin_bit() throws on a bad pin before either drive mask changes.
  const auto bit = static_cast<std::uint8_t>(pin_bit(pin));
  // At most one of the two masks holds the pin's bit: each call sets one and clears the other, and
  // open clears both.
  drive_high_ = static_cast<std::uint8_t>(drive == Drive::high ? drive_high_ | bit : drive_high_ & ~bit);
  drive_low_ = static_cast<std::uint8_t>(drive == Drive::low ? drive_low_ | bit : drive_low_ & ~bit);
  update(now);
}

}  // namespace vboard
