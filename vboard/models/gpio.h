// One GPIO port, A..F: the data register behind its address mask, direction,
// pin functions, pads, the lock and commit registers that guard the
// protected pins' (PC0-3, PD7, PF0) GPIOAFSEL, GPIOPUR, GPIOPDR and GPIODEN,
// and the edge and level interrupts.
//
// A port answers on its APB aperture (A 0x40004000 .. D 0x40007000,
// E 0x40024000, F 0x40025000) or, once GPIOHBCTL selects it, on its AHB
// aperture (0x40058000 + n x 0x1000): never on both. Every register takes
// byte, halfword and word accesses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "interrupts.h"
#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class Gpio final : public Peripheral {
 public:
  static constexpr std::uint32_t unlock_key = 0x4C4F'434B;
  static constexpr std::uint32_t apb_bases[6] = {0x4000'4000, 0x4000'5000, 0x4000'6000,
                                                 0x4000'7000, 0x4002'4000, 0x4002'5000};
  static constexpr std::uint32_t ahb_base(unsigned port_index) { return 0x4005'8000 + port_index * 0x1000; }

  // What the outside world does to a pin.
  enum class Drive : std::uint8_t { open, low, high };

  // `port` 'A'..'F' (std::invalid_argument otherwise). The reset values of
  // the port's special pins (GPIOCR, and PC0-3's JTAG function) follow from it.
  explicit Gpio(char port, InterruptLine irq = {});
  Gpio(const Gpio&) = delete;  // its AHB aperture refers to it
  Gpio& operator=(const Gpio&) = delete;

  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  // The APB aperture: refused while GPIOHBCTL puts the port on the AHB.
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  ReadValue read(std::uint32_t offset, unsigned size, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) override;

  // The AHB aperture of the same registers: refused until GPIOHBCTL selects it.
  Peripheral& ahb() { return ahb_; }
  // Whether GPIOHBCTL puts this port on the AHB; unset: always the APB.
  void set_aperture_select(std::function<bool()> on_ahb) { on_ahb_ = std::move(on_ahb); }

  void reset();

  // Pins 0..7; another pin number throws std::out_of_range.
  bool is_output(unsigned pin) const;          // GPIODIR set
  bool output_level(unsigned pin) const;       // the latch of an output pin; false for an input
  bool is_analog(unsigned pin) const;          // GPIOAMSEL set and GPIODEN clear
  unsigned alternate_function(unsigned pin) const;  // the GPIOPCTL field if GPIOAFSEL is set, else 0
  bool digital_enabled(unsigned pin) const;    // GPIODEN set
  // Changes whenever GPIOAFSEL, GPIODEN, GPIOAMSEL or GPIOPCTL may have:
  // lets a caller keep what it derived from a pin's function.
  std::uint64_t function_generation() const { return function_generation_; }
  std::uint8_t digital_enabled_pins() const { return static_cast<std::uint8_t>(registers_[GPIODEN_]); }
  // The level at the pin: what the port drives, else the outside, else its
  // pull resistor; a floating pin reads low.
  bool pin_level(unsigned pin) const;

  // The outside drives a pin from `now` on (open: leaves it to the port and the pulls).
  void drive(unsigned pin, Drive drive, Ticks now);
  void set_input_level(unsigned pin, bool level, Ticks now) { drive(pin, level ? Drive::high : Drive::low, now); }

  const std::vector<Notice>& notices() const { return log_.entries(); }

  // Called when a pin that drives (GPIODIR and GPIODEN set, GPIOAFSEL clear)
  // takes a level other than the one last reported; the first report of
  // each pin is measured against low.
  std::function<void(unsigned pin, bool level, Ticks time)> on_output_change;
  // Every change of any pin's level (pin_level), driven or not.
  std::function<void(char port, unsigned pin, bool level, Ticks time)> on_pin_change;
  // An interrupt event (a detected edge, or a level becoming active) on a
  // pin whose GPIOADCCTL bit is set: the ADCs' GPIO trigger.
  std::function<void(Ticks time)> on_adc_trigger;

 private:
  class Aperture final : public Peripheral {
   public:
    explicit Aperture(Gpio& port);
    std::string_view name() const override { return name_; }
    std::string_view register_name(std::uint32_t offset) const override { return port_.register_name(offset); }
    const Peripheral* registers_of() const override { return &port_; }
    ReadValue read(std::uint32_t offset, Ticks now) override { return read(offset, 4, now); }
    bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override { return write(offset, value, 4, now); }
    ReadValue read(std::uint32_t offset, unsigned size, Ticks now) override;
    bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) override;

   private:
    Gpio& port_;
    std::string name_;
  };

  static constexpr std::uint32_t GPIODEN_ = 0x51C;
  static constexpr std::size_t register_count = 36;

  bool on_ahb() const { return on_ahb_ && on_ahb_(); }
  bool selected(bool ahb, Ticks now);
  ReadValue load(std::uint32_t offset, unsigned size);
  bool store(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now);
  bool store_word(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Ticks now);
  std::uint32_t data_read(std::uint32_t mask) const;
  void store_committed(std::uint32_t offset, std::uint32_t value, std::uint32_t commit_mask);
  std::uint8_t compute_levels() const;
  void update(Ticks now);
  void update_interrupts(std::uint8_t new_levels, Ticks now);

  char port_;
  std::string_view name_;
  std::uint32_t fixed_commit_;
  RegisterFile<register_count> registers_;
  std::uint64_t function_generation_ = 1;
  InterruptLine irq_;
  Aperture ahb_;
  std::function<bool()> on_ahb_;
  NoticeLog log_;
  bool aperture_noticed_[2] = {false, false};  // APB, AHB
  std::uint8_t drive_high_ = 0;  // the outside's drives: high, and low
  std::uint8_t drive_low_ = 0;
  std::uint8_t levels_ = 0;
  std::uint8_t inputs_ = 0;  // the levels the interrupt detector last saw (through GPIODEN)
  std::uint8_t reported_ = 0;  // the driven levels on_output_change was last given
};

}  // namespace vboard
