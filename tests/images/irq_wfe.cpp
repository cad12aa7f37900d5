// WFE sleeps until an interrupt is pending: IRQ 0, pended from outside 1 ms
// into the run, wakes it; the handler writes 'i' and main then writes "2".
// A second WFE returns at once: the exception's return set the event
// register. Then WFI with PRIMASK set: IRQ 0 pended again at 2 ms wakes the
// core without being taken; main writes "3", and 'i' comes once PRIMASK is
// clear. The bytes: "1\n\r" "i" "2\n\r" "3\n\r" "i".
#include <cstdint>

#include "bare_uart0.h"

extern "C" [[gnu::used]] void irq0_handler() { bare::put('i'); }

int main() {
  bare::uart0_init(104, 17);
  reg::store(bare::nvic_en0, 1);
  bare::put_line(1);
  asm volatile("wfe");
  bare::put_line(2);
  asm volatile("wfe");  // the event register: no sleep
  asm volatile("cpsid i\n wfi" ::: "memory");
  bare::put_line(3);
  asm volatile("cpsie i\n isb" ::: "memory");
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, the system exceptions parked, IRQ 0.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word irq0_handler\n"
    ".text\n");
