// Reads UART0 one instruction after enabling its clock: the data sheet asks for three.
#include <cstdint>

#include "registers.h"

int main() {
  const std::uint32_t enable = 1;
  std::uint32_t value = 0;
  // In assembly, so that the compiler places nothing between the two accesses.
  asm volatile(
      "str %[enable], [%[rcgc]]\n"
      "ldr %[value], [%[ctl]]\n"
      : [value] "=&r"(value)
      : [enable] "r"(enable), [rcgc] "r"(sysctl::rcgcuart), [ctl] "r"(uart0::ctl)
      : "memory");
  (void)value;
  for (;;) {
  }
}
