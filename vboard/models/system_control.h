// System control (0x400FE000): the clock tree (PIOSC, MOSC, the PLL and the
// system divider, through RCC and RCC2) that gives the system clock, the
// PLL's lock (RIS/IMC/MISC, PLLSTAT), the ADCs' clock, and the clock gates of the modules the
// board models with their peripheral-ready flags, which rise three system
// clocks after the enable. Registers of system control that the board does
// not model are named but answer as unknown, so the bus reports them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocks.h"
#include "interrupts.h"
#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"
#include "scheduler.h"

namespace vboard {

// The gated modules of the part the board models, in gating-register order
// within each group (bit n of RCGCGPIO is gpio_a + n, and so on).
// clang-format off
enum class Module : std::uint8_t {
  gpio_a, gpio_b, gpio_c, gpio_d, gpio_e, gpio_f,
  uart0, uart1, uart2, uart3, uart4, uart5, uart6, uart7,
  adc0, adc1,
  timer0, timer1, timer2, timer3, timer4, timer5,
};
// clang-format on
inline constexpr std::size_t module_count = 22;

constexpr Module gpio_module(unsigned port) {
  return static_cast<Module>(static_cast<unsigned>(Module::gpio_a) + port);
}
constexpr Module uart_module(unsigned n) { return static_cast<Module>(static_cast<unsigned>(Module::uart0) + n); }
constexpr Module adc_module(unsigned n) { return static_cast<Module>(static_cast<unsigned>(Module::adc0) + n); }
constexpr Module timer_module(unsigned n) { return static_cast<Module>(static_cast<unsigned>(Module::timer0) + n); }

enum class ClockState { off, settling, ready };

class SystemControl final : public Peripheral, public Clocks {
 public:
  // The data sheet's gap between a clock enable and the first access to the
  // module, in clocks of the system clock at the enable.
  static constexpr unsigned ready_clocks = 3;
  // The same gap at the reset clock (PIOSC).
  static constexpr Ticks ready_delay = ready_clocks * piosc_period;
  // The oscillators of the LaunchPad: its crystal (MOSC) and the nominal low-frequency oscillator.
  static constexpr std::uint64_t mosc_hz = 16'000'000;
  static constexpr std::uint64_t lfiosc_hz = 30'000;
  static constexpr std::uint64_t pll_hz = 400'000'000;
  // TREADY: the PLL locks 512 x (N + 1) reference clocks after it is powered
  // up or reconfigured; N is 1 for the LaunchPad's 16 MHz reference (the XTAL
  // table's 16 MHz row: 16 MHz / 2 x 50 = 400 MHz), so 1024 clocks of 16 MHz,
  // 64 us. The same figure is used for every reference.
  static constexpr Ticks pll_lock_time = 1024 * period_of(16'000'000);

  explicit SystemControl(Scheduler& scheduler, InterruptLine irq = {});

  std::string_view name() const override { return "SYSCTL"; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  ClockState clock_state(Module module, Ticks now) const {
    const Ticks ready = ready_at_[static_cast<std::size_t>(module)];
    if (ready == never) return ClockState::off;
    return now < ready ? ClockState::settling : ClockState::ready;
  }

  // Clocks: the system clock the tree gives now.
  std::uint64_t system_hz() const override { return system_hz_; }
  Ticks system_period() const override { return system_period_; }
  void on_system_clock_change(Listener listener) override { listeners_.push_back(std::move(listener)); }

  // The clock ADCCC CS = 0 gives the ADCs: the PLL ÷ 25 (16 MHz) while the
  // system clock runs from the PLL, else the system clock itself.
  Ticks adc_clock_period() const { return adc_clock_period_; }

  // GPIOHBCTL bits 0-5: the ports A-F whose registers are on the AHB aperture.
  std::uint32_t gpio_ahb_ports() const;

  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  // What RCC and RCC2 (with USERCC2) select.
  struct Selection {
    unsigned oscillator = 0;  // OSCSRC/OSCSRC2 code
    bool bypass = true;
    bool pll_powered = false;
    unsigned pll_divisor = 1;         // of the PLL's 400 MHz
    unsigned oscillator_divisor = 1;  // of the oscillator, bypassing the PLL
    std::uint32_t xtal = 0;
  };
  // hz / per Hz: the PLL's output is a fraction when XTAL misstates the crystal.
  struct Rate {
    std::uint64_t hz;
    std::uint64_t per;
  };
  // The PLL's inputs: a change of any relocks it.
  struct PllInput {
    bool powered = false;
    unsigned oscillator = 0;
    std::uint32_t xtal = 0;
    bool operator==(const PllInput&) const = default;
  };

  Selection selection() const;
  void update_clock_tree(Ticks now);
  void pll_locked_event(Ticks when);
  void set_system_clock(Rate source, unsigned divisor, Ticks now);
  std::uint64_t oscillator_hz(unsigned code, Ticks now);
  Rate pll_output(const Selection& s, Ticks now);
  void update_interrupt();

  void write_gate(std::uint32_t offset, std::uint32_t value, Ticks now);
  void write_legacy_gate(std::uint32_t offset, std::uint32_t value, Ticks now);
  void gate(Module first, unsigned count, std::uint32_t enabled, Ticks now);
  std::uint32_t ready_bits(Module first, unsigned count, Ticks now) const;
  void arm_ready_event(Ticks now);
  void notice_unmodelled_gates(std::uint32_t offset, std::uint32_t before, std::uint32_t after, Ticks now);

  InterruptLine irq_;
  RegisterFile<22> registers_;
  NoticeLog log_;
  std::array<Ticks, module_count> ready_at_{};
  Event ready_event_;  // the next ready time: a poll of a PR register has an event to skip to
  Event lock_event_;
  PllInput pll_input_;
  bool pll_locked_ = false;
  std::uint64_t system_hz_ = piosc_hz;
  Ticks system_period_ = piosc_period;
  Ticks adc_clock_period_ = piosc_period;
  std::vector<Listener> listeners_;
  bool bypass_before_lock_noticed_ = false;
  bool acg_noticed_ = false;
};

}  // namespace vboard
