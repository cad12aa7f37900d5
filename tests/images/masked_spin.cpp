// The end of every assert or panic: interrupts masked with PRIMASK, then
// WFI for ever, with SysTick's interrupt pending, so that each WFI ends at
// once and nothing is taken. A line "1" first; then nothing, for ever.
#include <cstdint>

#include "bare_uart0.h"

int main() {
  bare::uart0_init(104, 17);
  asm volatile("cpsid i");
  bare::start_systick_1khz();
  bare::put_line(1);
  for (;;) asm volatile("wfi");
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
