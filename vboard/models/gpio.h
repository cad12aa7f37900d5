// One GPIO port (A 0x40004000, E 0x40024000, F 0x40025000): the data
// register behind its address mask, direction, pin functions, and the lock
// and commit registers that guard the protected pins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class Gpio final : public Peripheral {
 public:
  static constexpr std::uint32_t unlock_key = 0x4C4F'434B;

  // `port` 'A'..'F'; `commit_reset` is GPIOCR after reset (A 0xFF, E 0xFF,
  // F 0xFE), whose set bits are fixed: only a pin at 0 is protected.
  Gpio(char port, std::uint32_t commit_reset);

  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::optional<std::uint32_t> read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  // Pins 0..7; another pin number throws std::out_of_range.
  bool is_output(unsigned pin) const;          // GPIODIR set
  bool output_level(unsigned pin) const;       // the latch of an output pin; false for an input
  bool is_analog(unsigned pin) const;          // GPIOAMSEL set and GPIODEN clear
  unsigned alternate_function(unsigned pin) const;  // the GPIOPCTL field if GPIOAFSEL is set, else 0
  bool digital_enabled(unsigned pin) const;    // GPIODEN set
  // The level outside drives onto the pin; all inputs are low until set.
  void set_input_level(unsigned pin, bool level);
  bool input_level(unsigned pin) const;

  // Called when a pin that drives (GPIODIR and GPIODEN set, GPIOAFSEL clear)
  // takes a level other than the one last reported; the first report of
  // each pin is measured against low.
  std::function<void(unsigned pin, bool level, Ticks time)> on_output_change;

 private:
  static constexpr std::size_t register_count = 24;

  std::uint32_t data_read(std::uint32_t mask) const;
  void store_committed(std::uint32_t offset, std::uint32_t value, std::uint32_t commit_mask);
  void update_outputs(Ticks now);

  std::string_view name_;
  std::uint32_t fixed_commit_;
  RegisterFile<register_count> registers_;
  std::uint32_t input_levels_ = 0;
  std::uint32_t reported_ = 0;  // the levels the listener was last given
};

}  // namespace vboard
