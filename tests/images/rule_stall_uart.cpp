// Writes a byte to UART0 while it is disabled and waits for BUSY to fall.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  reg::store(uart0::dr, 'x');
  reg::wait_until_clear(uart0::fr, 0x08);
  for (;;) {
  }
}
