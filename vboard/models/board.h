// Everything of the evaluation board but the CPU: the models of the
// peripherals the firmware uses, wired to each other and mapped on the bus.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "adc.h"
#include "analog_input.h"
#include "bus.h"
#include "clocks.h"
#include "gpio.h"
#include "nvic.h"
#include "peripheral.h"
#include "scheduler.h"
#include "system_control.h"
#include "system_control_space.h"
#include "systick.h"
#include "timer.h"
#include "uart.h"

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

  // The models refer to each other and to `input`, which must outlive the board.
  explicit Board(AnalogInput& input);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Bus& bus() { return bus_; }
  SystemControl& system_control() { return system_control_; }
  Gpio& port_a() { return port_a_; }
  Gpio& port_e() { return port_e_; }
  Gpio& port_f() { return port_f_; }
  Uart& uart0() { return uart0_; }
  Adc& adc0() { return adc0_; }
  SystemControlSpace& scs() { return scs_; }
  Nvic& nvic() { return nvic_; }
  Scheduler& scheduler() { return scheduler_; }
  // The system clock the CPU, the timers and the UARTs count with: system control's clock tree.
  Clocks& clocks() { return system_control_; }
  SysTick& systick() { return systick_; }
  Timer& timer(unsigned n) { return timers_.at(n); }
  const Timer& timer(unsigned n) const { return timers_.at(n); }
  const SystemControl& system_control() const { return system_control_; }
  const Gpio& port_a() const { return port_a_; }
  const Gpio& port_e() const { return port_e_; }
  const Gpio& port_f() const { return port_f_; }
  const Uart& uart0() const { return uart0_; }
  const Adc& adc0() const { return adc0_; }
  const SystemControlSpace& scs() const { return scs_; }
  const Nvic& nvic() const { return nvic_; }

  // Runs every model's events due at or before `now`: the scheduler's, and
  // those of the models that still keep their own.
  void advance(Ticks now);
  // The earliest event of any model, or never.
  Ticks next_event() const {
    return std::min({uart0_.next_event(), adc0_.next_event(), scheduler_.next()});
  }
  // Every model's notices, in time order.
  std::vector<Notice> notices() const;

  // Every model back to its reset values (the analog input is left as it is).
  void reset();

  // PA1 as U0Tx: digital, alternate function, port function 1. Only then do
  // the UART's frames reach the wire.
  bool u0tx_routed() const;
  // PA0 as U0Rx, likewise.
  bool u0rx_routed() const;

 private:
  Scheduler scheduler_;  // first: the models' events refer to it
  Nvic nvic_;
  SystemControl system_control_;
  Gpio port_a_;
  Gpio port_e_;
  Gpio port_f_;
  Uart uart0_;
  Adc adc0_;
  SystemControlSpace scs_;
  SysTick systick_;
  std::array<Timer, Timer::count> timers_;
  Bus bus_;
};

}  // namespace vboard
