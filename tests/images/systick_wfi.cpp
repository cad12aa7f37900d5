// SysTick at 1 kHz from the 16 MHz system clock wakes the CPU from WFI;
// every hundredth wake-up main writes the tenths of a second so far as a
// line (1, 2, 3, ...). The handler does nothing: the wake-up itself counts.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t stctrl = 0xE000'E010;
constexpr std::uint32_t streload = 0xE000'E014;
constexpr std::uint32_t stcurrent = 0xE000'E018;
constexpr std::uint32_t enable_inten_system_clock = 0x7;
constexpr std::uint32_t one_ms_at_16mhz = 16'000 - 1;

}  // namespace

extern "C" [[gnu::used]] void systick_handler() {}

int main() {
  bare::uart0_init(104, 17);  // 9591 baud, as the sampling firmware
  reg::store(streload, one_ms_at_16mhz);
  reg::store(stcurrent, 0);
  reg::store(stctrl, enable_inten_system_clock);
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
