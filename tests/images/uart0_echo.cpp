// UART0 at 115200 echoes every byte it receives, polling UARTFR.RXFE: the
// loop the board fast-forwards while no byte is due.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t fr_rxfe = 0x10;

}  // namespace

int main() {
  bare::uart0_init(8, 44);
  for (;;) {
    reg::wait_until_clear(uart0::fr, fr_rxfe);
    bare::put(static_cast<std::uint8_t>(reg::read(uart0::dr)));
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".text\n");
