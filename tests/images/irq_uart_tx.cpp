// UART0 at 115200 with its FIFOs on, fed by its transmit interrupt: main
// fills the FIFO once and sleeps; each time the FIFO drains to 1/8 full
// (two bytes) the handler fills it again, until the text is out, then masks
// the interrupt. The bytes go out back to back.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t uartifls = 0x4000'C034;
constexpr std::uint32_t uarticr = 0x4000'C044;
constexpr std::uint32_t tx = 0x20;
constexpr std::uint32_t ifls_tx_eighth = 0x10;  // TX at 1/8, RX at 1/2
constexpr std::uint32_t uart0_irq = 5;

constexpr char text[] =
    "0123456789\n\r0123456789\n\r0123456789\n\r0123456789\n\r"
    "0123456789\n\r0123456789\n\r0123456789\n\r0123456789\n\r";
constexpr std::uint32_t length = sizeof text - 1;

volatile std::uint32_t& sent() { return *reinterpret_cast<volatile std::uint32_t*>(0x2000'0000); }

// Into the FIFO until it is full or the text is out.
void fill() {
  auto& n = sent();
  while (n < length && (reg::read(uart0::fr) & bare::fr_txff) == 0) {
    reg::store(uart0::dr, static_cast<std::uint8_t>(text[n]));
    n = n + 1;
  }
}

}  // namespace

extern "C" [[gnu::used]] void uart0_handler() {
  reg::store(uarticr, tx);
  fill();
  if (sent() == length) reg::store(bare::uart0_im, 0);
}

int main() {
  bare::uart0_init(8, 44);
  reg::store(uartifls, ifls_tx_eighth);
  sent() = 0;
  fill();
  reg::store(bare::uart0_im, tx);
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
