// SysTick at its slowest: a reload of 0xFFFFFF from PIOSC / 4, a wake-up
// from WFI every 4.19 s of virtual time, each written as a line (1, 2, ...).
// A run's longest wait races through virtual time here, as far as its
// bounds let it.
#include <cstdint>

#include "bare_uart0.h"

extern "C" [[gnu::used]] void systick_handler() {}

int main() {
  bare::uart0_init(104, 17);  // 9591 baud, as the sampling firmware
  constexpr std::uint32_t stctrl = 0xE000'E010;
  constexpr std::uint32_t streload = 0xE000'E014;
  constexpr std::uint32_t stcurrent = 0xE000'E018;
  constexpr std::uint32_t enable_inten_piosc_4 = 0x3;  // CLK_SRC clear
  reg::store(streload, 0x00FF'FFFF);
  reg::store(stcurrent, 0);
  reg::store(stctrl, enable_inten_piosc_4);
  for (std::uint32_t wakes = 1;; ++wakes) {
    asm volatile("wfi");
    bare::put_line(wakes);
  }
}

// Initial SP, reset, the system exceptions 2-14 parked, SysTick (15).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 13\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word systick_handler\n"
    ".text\n");
