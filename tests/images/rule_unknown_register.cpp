// Reads a UART0 register the board does not model (UART9BITADDR), then idles.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  (void)reg::read(uart0::dr + 0x0A4);
  for (;;) {
  }
}
