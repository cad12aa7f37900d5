// SysTick at 1 kHz from the 16 MHz system clock wakes the CPU from WFI;
// every hundredth wake-up main writes the tenths of a second so far as a
// line (1, 2, 3, ...). The handler does nothing: the wake-up itself counts.
#include <cstdint>

#include "bare_uart0.h"

extern "C" [[gnu::used]] void systick_handler() {}

int main() {
  bare::uart0_init(104, 17);  // 9591 baud, as the sampling firmware
  bare::start_systick_1khz();
  std::uint32_t wakes = 0;
  for (;;) {
    asm volatile("wfi");
    if (++wakes % 100 == 0) bare::put_line(wakes / 100);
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
