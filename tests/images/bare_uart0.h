// For the images that bring their own vector table (bare.ld): the reset
// path, UART0 on PA0/PA1 with its FIFOs on, and decimal lines written into
// the FIFO without waiting for the wire, so that an interrupt-driven main
// never blocks on the UART.
#pragma once

#include <cstdint>

#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

// Grants the FPU (compiled code may touch it) and enters main; SP came from word 0.
extern "C" [[gnu::naked, noreturn, gnu::used]] inline void bare_reset() {
  asm volatile(
      "ldr r0, =0xE000ED88\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #0x00F00000\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "bl main\n"
      "1: b 1b\n");
}

// Every exception the image does not expect parks here.
extern "C" [[noreturn, gnu::used]] inline void bare_spin() {
  for (;;) {
  }
}

namespace bare {

inline constexpr std::uint32_t uart0_im = 0x4000'C038;
inline constexpr std::uint32_t lcrh_8n1_fifo = 0x70;  // WLEN = 3 (8 bits), FEN = 1
inline constexpr std::uint32_t fr_txff = 0x20;
inline constexpr std::uint32_t nvic_en0 = 0xE000'E100;  // NVIC EN0: bit n enables IRQ n

// 8N1 at the system clock / (16 x (ibrd + fbrd / 64)).
inline void uart0_init(std::uint32_t ibrd, std::uint32_t fbrd) {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x01);
  reg::store(gpio_a::den, 0x03);
  reg::store(gpio_a::afsel, 0x03);
  reg::store(gpio_a::pctl, 0x11);  // port function 1: U0Rx, U0Tx
  reg::store(uart0::ctl, 0);
  reg::store(uart0::ibrd, ibrd);
  reg::store(uart0::fbrd, fbrd);
  reg::store(uart0::lcrh, lcrh_8n1_fifo);  // latches the divisor
  reg::store(uart0::cc, 0);
  reg::store(uart0::ctl, 0x301);  // RXE | TXE | UARTEN
}

inline void put(std::uint8_t byte) {
  reg::wait_until_clear(uart0::fr, fr_txff);
  reg::store(uart0::dr, byte);
}

// The digits of n, then LF and CR, as the sampling firmware ends its lines.
inline void put_line(std::uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) put(static_cast<std::uint8_t>(digits[--count]));
  put('\n');
  put('\r');
}

// SysTick at 1 kHz from the 16 MHz system clock, its interrupt enabled.
inline void start_systick_1khz() {
  constexpr std::uint32_t stctrl = 0xE000'E010;
  constexpr std::uint32_t streload = 0xE000'E014;
  constexpr std::uint32_t stcurrent = 0xE000'E018;
  constexpr std::uint32_t enable_inten_system_clock = 0x7;
  constexpr std::uint32_t one_ms_at_16mhz = 16'000 - 1;
  reg::store(streload, one_ms_at_16mhz);
  reg::store(stcurrent, 0);
  reg::store(stctrl, enable_inten_system_clock);
}

}  // namespace bare
