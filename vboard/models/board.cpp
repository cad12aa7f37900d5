#include "board.h"

#include <algorithm>
#include <initializer_list>

namespace vboard {

namespace {

constexpr unsigned pe3 = 3;
constexpr unsigned pa0 = 0;
constexpr unsigned pa1 = 1;
constexpr unsigned uart_function = 1;  // GPIOPCTL code of U0Rx/U0Tx on PA0/PA1

constexpr unsigned system_control_irq = 28;

InterruptLine timer_line_a(InterruptController& nvic, unsigned n) { return {nvic, Timer::irq_a[n]}; }
InterruptLine timer_line_b(InterruptController& nvic, unsigned n) { return {nvic, Timer::irq_b[n]}; }

bool routed(const Gpio& port, unsigned pin, unsigned function) {
  return port.digital_enabled(pin) && port.alternate_function(pin) == function;
}

}  // namespace

Board::Board(AnalogInput& input)
    : system_control_(scheduler_, InterruptLine(nvic_, system_control_irq)),
      port_a_('A', 0xFF),
      port_e_('E', 0xFF),
      port_f_('F', 0xFE),  // PF0 is the protected pin
      adc0_(input, [this] { return port_e_.is_analog(pe3); }),
      scs_(nvic_),
      systick_(scheduler_, system_control_, nvic_),
      timers_{{{0, scheduler_, system_control_, timer_line_a(nvic_, 0), timer_line_b(nvic_, 0)},
                {1, scheduler_, system_control_, timer_line_a(nvic_, 1), timer_line_b(nvic_, 1)},
                {2, scheduler_, system_control_, timer_line_a(nvic_, 2), timer_line_b(nvic_, 2)},
                {3, scheduler_, system_control_, timer_line_a(nvic_, 3), timer_line_b(nvic_, 3)},
                {4, scheduler_, system_control_, timer_line_a(nvic_, 4), timer_line_b(nvic_, 4)},
                {5, scheduler_, system_control_, timer_line_a(nvic_, 5), timer_line_b(nvic_, 5)}}},
      bus_(system_control_) {
  bus_.attach(port_a_base, block_size, port_a_, Module::gpio_a);
  bus_.attach(uart0_base, block_size, uart0_, Module::uart0);
  bus_.attach(port_e_base, block_size, port_e_, Module::gpio_e);
  bus_.attach(port_f_base, block_size, port_f_, Module::gpio_f);
  bus_.attach(adc0_base, block_size, adc0_, Module::adc0);
  bus_.attach(system_control_base, block_size, system_control_, std::nullopt);
  for (unsigned n = 0; n < Timer::count; ++n) bus_.attach(Timer::base(n), Timer::block_size, timers_[n], timer_module(n));
  // The system control space: SysTick's 16 bytes and the NVIC's banks inside the SCB's block.
  bus_.attach(scs_base, systick_offset, scs_, std::nullopt);
  bus_.attach(SysTick::base, SysTick::size, systick_, std::nullopt);
  bus_.attach(scs_base + systick_offset + 0x10, nvic_offset - systick_offset - 0x10, scs_, std::nullopt,
              systick_offset + 0x10);
  bus_.attach(scs_base + nvic_offset, nvic_size, nvic_, std::nullopt, nvic_offset);
  bus_.attach(scs_base + nvic_offset + nvic_size, block_size - nvic_offset - nvic_size, scs_, std::nullopt,
              nvic_offset + nvic_size);
}

void Board::advance(Ticks now) {
  uart0_.advance(now);
  adc0_.advance(now);
  scheduler_.run_until(now);
}

std::vector<Notice> Board::notices() const {
  std::vector<Notice> all;
  for (const auto* log : {&system_control_.notices(), &uart0_.notices(), &adc0_.notices(), &scs_.notices()}) {
    all.insert(all.end(), log->begin(), log->end());
  }
  for (const auto& t : timers_) all.insert(all.end(), t.notices().begin(), t.notices().end());
  std::stable_sort(all.begin(), all.end(), [](const Notice& a, const Notice& b) { return a.time < b.time; });
  return all;
}

void Board::reset() {
  system_control_.reset();
  port_a_.reset();
  port_e_.reset();
  port_f_.reset();
  uart0_.reset();
  adc0_.reset();
  scs_.reset();
  nvic_.reset();
  systick_.reset();
  for (auto& t : timers_) t.reset();
}

bool Board::u0tx_routed() const { return routed(port_a_, pa1, uart_function); }
bool Board::u0rx_routed() const { return routed(port_a_, pa0, uart_function); }

}  // namespace vboard
