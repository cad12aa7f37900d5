// Polls a reserved offset of UART0, which reads 0 for good: a stall, after
// the warning that names the unknown register.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  reg::wait_until_set(uart0::dr + 0x0F0, 0x01);
  for (;;) {
  }
}
