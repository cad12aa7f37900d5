// UART0 at 115200 writes the bytes 0x80 to 0xFF in order, then LF and CR,
// over and over: the serial checks' texts with \xNN escapes are one raw
// byte each, on the command line and in a scenario alike.
#include <cstdint>

#include "bare_uart0.h"

int main() {
  bare::uart0_init(8, 44);
  for (;;) {
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) bare::put(static_cast<std::uint8_t>(byte));
    bare::put('\n');
    bare::put('\r');
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".text\n");
