// Everything of the evaluation board but the CPU: the models of the
// peripherals, wired to each other and mapped on the bus.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "adc.h"
#include "analog_input.h"
#include "bus.h"
#include "dwt.h"
#include "gpio.h"
#include "itm.h"
#include "nvic.h"
#include "peripheral.h"
#include "scheduler.h"
#include "system_control.h"
#include "system_control_space.h"
#include "systick.h"
#include "timer.h"
#include "trace_blocks.h"
#include "uart.h"
#include "unmodelled_module.h"

namespace vboard {

class Board {
 public:
  static constexpr std::uint32_t block_size = 0x1000;
  static constexpr std::uint32_t port_a_base = 0x4000'4000;
  static constexpr std::uint32_t uart0_base = 0x4000'C000;
  static constexpr std::uint32_t port_e_base = 0x4002'4000;
  static constexpr std::uint32_t port_f_base = 0x4002'5000;
  static constexpr std::uint32_t adc0_base = 0x4003'8000;
  static constexpr std::uint32_t system_control_base = 0x400F'E000;
  static constexpr std::uint32_t scs_base = 0xE000'E000;
  static constexpr std::uint32_t systick_offset = 0x010;  // SysTick's 16 bytes within the SCS
  static constexpr std::uint32_t nvic_offset = 0x100;     // ISER0 .. IPR59
  static constexpr std::uint32_t nvic_size = 0x400;
  // The core's private peripheral bus: the ITM, DWT, FPB, the SCS and the TPIU.
  static constexpr std::uint32_t ppb_base = 0xE000'0000;
  static constexpr std::uint32_t ppb_size = 0x4'1000;  // to the TPIU's block's end
  // The on-chip ROM (boot loader and driver library), which the board does
  // not model: its table of entry points and its code lie at its start, and
  // an access to its first MiB is reported as such, not as an unmapped address.
  static constexpr std::uint32_t rom_base = 0x0100'0000;
  static constexpr std::uint32_t rom_size = 0x10'0000;
  // The interrupt lines of ports A..F.
  static constexpr std::array<unsigned, 6> gpio_irqs{0, 1, 2, 3, 4, 30};

  // The models refer to each other and to `input`, which must outlive the
  // board. The peripherals' interrupt lines go to the NVIC, or to
  // `interrupts` instead when given (a test's recorder).
  explicit Board(AnalogInput& input, InterruptController* interrupts = nullptr);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Scheduler& scheduler() { return scheduler_; }
  Bus& bus() { return bus_; }
  const Bus& bus() const { return bus_; }
  SystemControl& system_control() { return system_control_; }
  // 'A'..'F' (std::out_of_range otherwise).
  Gpio& port(char letter) { return ports_.at(static_cast<std::size_t>(letter - 'A')); }
  const Gpio& port(char letter) const { return ports_.at(static_cast<std::size_t>(letter - 'A')); }
  Uart& uart(unsigned index) { return uarts_.at(index); }
  const Uart& uart(unsigned index) const { return uarts_.at(index); }
  Adc& adc(unsigned index) { return adcs_.at(index); }
  const Adc& adc(unsigned index) const { return adcs_.at(index); }
  Gpio& port_a() { return port('A'); }
  Gpio& port_e() { return port('E'); }
  Gpio& port_f() { return port('F'); }
  Uart& uart0() { return uart(0); }
  Adc& adc0() { return adc(0); }
  SystemControlSpace& scs() { return scs_; }
  Nvic& nvic() { return nvic_; }
  Itm& itm() { return itm_; }
  Dwt& dwt() { return dwt_; }
  // The system clock the CPU, the timers and the UARTs count with.
  Clocks& clocks() { return system_control_; }
  const SystemControl& system_control() const { return system_control_; }
  const Gpio& port_a() const { return port('A'); }
  const Gpio& port_e() const { return port('E'); }
  const Gpio& port_f() const { return port('F'); }
  const Uart& uart0() const { return uart(0); }
  const Adc& adc0() const { return adc(0); }
  const SystemControlSpace& scs() const { return scs_; }
  const Nvic& nvic() const { return nvic_; }

  // Runs every model's events due at or before `now`.
  void advance(Ticks now) { scheduler_.run_until(now); }
  // The earliest event of any model, or never.
  Ticks next_event() const { return scheduler_.next(); }
  // Every model's notices, in time order.
  std::vector<Notice> notices() const;
  // A converter's input returned nullopt for a result the firmware read.
  // Asked after every read the firmware makes.
  bool input_exhausted() const {
    for (const auto& adc : adcs_) {
      if (adc.input_exhausted()) return true;
    }
    return false;
  }

  // Every model back to its reset values (the analog input is left as it is).
  void reset();

  // UARTn's transmit pin set up for it (digital, alternate function, its
  // GPIOPCTL code on one of the pins that carry it). Only then do its frames reach the wire.
  bool uart_tx_routed(unsigned index) const;
  bool uart_rx_routed(unsigned index) const;
  // PA1 as U0Tx; PA0 as U0Rx.
  bool u0tx_routed() const {
    // Asked for every byte UART0 sends: kept while port A's pin functions stay.
    const auto generation = port_a().function_generation();
    if (generation != u0tx_generation_) {
      u0tx_routed_ = uart_tx_routed(0);
      u0tx_generation_ = generation;
    }
    return u0tx_routed_;
  }
  bool u0rx_routed() const { return uart_rx_routed(0); }

 private:
  bool ain_is_analog(unsigned ain) const;

  Scheduler scheduler_;  // first: the models' events refer to it
  Nvic nvic_;
  InterruptController& interrupts_;
  SystemControl system_control_;  // the board's Clocks
  std::array<Gpio, 6> ports_;
  std::array<Uart, Uart::count> uarts_;
  std::array<Adc, Adc::count> adcs_;
  std::array<Timer, Timer::count> timers_;
  SystemControlSpace scs_;
  SysTick systick_;
  Dwt dwt_;
  Itm itm_;
  Tpiu tpiu_;
  Fpb fpb_;
  std::vector<UnmodelledModule> unmodelled_;  // sized once: the bus points into it
  Bus bus_;
  mutable std::uint64_t u0tx_generation_ = 0;  // port A's when u0tx_routed_ was found; 0: never
  mutable bool u0tx_routed_ = false;
};

}  // namespace vboard
