// Blinks the blue LED (PF2) from SysTick, sleeping in WFI between ticks, and
// says hello on UART0 at 115200 8N1. The system clock is the reset one: the
// 16 MHz precision internal oscillator.
#include <cstdint>

#include "tm4c123.h"

namespace {

constexpr std::uint32_t system_clock_hz = 16'000'000;
constexpr std::uint32_t tick_hz = 1000;
constexpr std::uint32_t pf2 = 1U << 2;

// Turns on a module's clock and waits until the module can be accessed: an
// access within 3 clocks of the enable is a bus fault.
void enable_clock(std::uint32_t gating, std::uint32_t ready, std::uint32_t bit) {
  reg::set_bits(gating, bit);
  while ((reg::read(ready) & bit) == 0) {
  }
}

// UART0 on PA0/PA1, set up by its constructor: the reset path runs it before main.
class Console {
 public:
  Console() {
    enable_clock(sysctl::rcgcuart, sysctl::pruart, 1U << 0);
    enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 1U << 0);
    reg::set_bits(gpio::port_a + gpio::den, 0x03);
    reg::set_bits(gpio::port_a + gpio::afsel, 0x03);
    reg::write(gpio::port_a + gpio::pctl, 0x11);  // port function 1: U0Rx, U0Tx
    reg::write(uart0::ctl, 0);
    // 16 MHz / (16 x 115200) = 8.68: IBRD 8, FBRD round(0.68 x 64) = 44.
    reg::write(uart0::ibrd, 8);
    reg::write(uart0::fbrd, 44);
    reg::write(uart0::lcrh, 0x70);  // 8 bits, FIFOs on; this write latches the divisor
    reg::write(uart0::cc, 0);       // the system clock
    reg::write(uart0::ctl, 0x301);  // RXE, TXE, UARTEN
  }

  void write(const char* text) {
    for (; *text != '\0'; ++text) {
      while ((reg::read(uart0::fr) & uart0::fr_txff) != 0) {
      }
      reg::write(uart0::dr, static_cast<std::uint8_t>(*text));
    }
  }
};

Console console;                           // a constructor to run
char greeting[] = "hello from the starter\r\n";  // .data, copied from flash
volatile std::uint32_t ticks;              // .bss, cleared; counted by SysTick
std::uint32_t blink_ms = 500;              // .data

}  // namespace

extern "C" void SysTick_Handler() { ticks = ticks + 1; }

int main() {
  enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 1U << 5);
  reg::set_bits(gpio::port_f + gpio::dir, pf2);
  reg::set_bits(gpio::port_f + gpio::den, pf2);
  reg::clear_bits(gpio::port_f + gpio::data_all, pf2);

  console.write(greeting);

  reg::write(core::streload, system_clock_hz / tick_hz - 1);
  reg::write(core::stcurrent, 0);
  reg::write(core::stctrl, 0x7);  // ENABLE, TICKINT, CLK_SRC: the system clock

  std::uint32_t next_toggle = blink_ms;
  for (;;) {
    asm volatile("wfi");
    // Unsigned difference: right across the counter's wrap too.
    if (static_cast<std::int32_t>(ticks - next_toggle) >= 0) {
      reg::at(gpio::port_f + gpio::data_all) = reg::read(gpio::port_f + gpio::data_all) ^ pf2;
      next_toggle += blink_ms;
    }
  }
}
