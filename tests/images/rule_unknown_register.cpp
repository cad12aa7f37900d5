// Reads a reserved UART0 offset (0x0B0, past UART9BITAMASK), then idles.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  (void)reg::read(uart0::dr + 0x0B0);
  for (;;) {
  }
}
