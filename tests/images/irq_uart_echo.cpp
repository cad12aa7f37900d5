// UART0 at 115200 echoes every byte it receives from its interrupt: main
// sleeps in WFI; the receive interrupt (FIFO at half full) or, for fewer
// bytes, the receive time-out wakes it, and the handler drains the FIFO.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t uarticr = 0x4000'C044;
constexpr std::uint32_t rx = 0x10;
constexpr std::uint32_t rt = 0x40;
constexpr std::uint32_t fr_rxfe = 0x10;
constexpr std::uint32_t uart0_irq = 5;

}  // namespace

extern "C" [[gnu::used]] void uart0_handler() {
  reg::store(uarticr, rx | rt);
  while ((reg::read(uart0::fr) & fr_rxfe) == 0) bare::put(static_cast<std::uint8_t>(reg::read(uart0::dr)));
}

int main() {
  bare::uart0_init(8, 44);
  reg::store(bare::uart0_im, rx | rt);
  reg::store(bare::nvic_en0, 1U << uart0_irq);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, the system exceptions 2-15 and IRQ 0-4 parked, UART0 (IRQ 5).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14 + 5\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word uart0_handler\n"
    ".text\n");
