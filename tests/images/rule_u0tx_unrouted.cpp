// Sends a byte from a working UART0 whose pin PA1 was never given to it.
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

int main() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  reg::store(uart0::ibrd, 104);
  reg::store(uart0::fbrd, 17);
  reg::store(uart0::lcrh, 0x60);
  reg::store(uart0::ctl, 0x301);
  reg::store(uart0::dr, 'x');
  reg::wait_until_clear(uart0::fr, 0x08);
  for (;;) {
  }
}
