// System control (0x400FE000): the clock gates of the modules the board
// models and their peripheral-ready flags, which rise three system clocks
// after the enable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "peripheral.h"
#include "register_file.h"

namespace vboard {

enum class Module { gpio_a, gpio_b, gpio_c, gpio_d, gpio_e, gpio_f, uart0, adc0 };
enum class ClockState { off, settling, ready };

class SystemControl final : public Peripheral {
 public:
  // The data sheet's gap between a clock enable and the first access to the
  // module: 3 clocks of the system clock at reset (PIOSC).
  static constexpr Ticks ready_delay = 3 * piosc_period;

  SystemControl();

  std::string_view name() const override { return "SYSCTL"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::optional<std::uint32_t> read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  void advance(Ticks now) override;
  // The earliest ready time still ahead of the last advance, or never.
  Ticks next_event() const override;

  void reset();

  ClockState clock_state(Module module, Ticks now) const;

 private:
  // The modules behind one gating register: bit n's ready time, `never` while gated off.
  using ReadyTimes = std::array<Ticks, 8>;
  enum Gate : unsigned { gpio, uart, adc, gates };

  void gate(Gate g, std::uint32_t enabled, Ticks now);
  std::uint32_t ready_bits(Gate g, Ticks now) const;

  RegisterFile<7> registers_;
  std::array<ReadyTimes, gates> ready_at_{};
  Ticks advanced_ = 0;
};

}  // namespace vboard
