// The interrupt-heavy image of `make bench`: SysTick at 1 kHz from the
// 16 MHz system clock, its handler counting in SRAM; main sleeps in WFI and
// writes the count as a line every 100 interrupts (100, 200, ...).
#include <cstdint>

#include "bare_uart0.h"

namespace {

// Above the stack (0x20001000 down): the one word the handler and main share.
volatile std::uint32_t* const ticks = reinterpret_cast<volatile std::uint32_t*>(0x2000'1000);

}  // namespace

extern "C" [[gnu::used]] void count_tick() { *ticks = *ticks + 1; }

int main() {
  bare::uart0_init(104, 17);
  *ticks = 0;
  bare::start_systick_1khz();
  std::uint32_t written = 0;
  for (;;) {
    asm volatile("wfi");
    const std::uint32_t now = *ticks;
    if (now / 100 != written / 100) {
      written = now;
      bare::put_line(now / 100 * 100);
    }
  }
}

// Initial SP, reset, the system exceptions 2-14 parked, SysTick (15).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 13\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word count_tick\n"
    ".text\n");
