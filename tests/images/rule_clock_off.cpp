// Reads UART0 before its clock is enabled.
#include "reg.h"
#include "registers.h"

int main() {
  (void)reg::read(uart0::ctl);
  for (;;) {
  }
}
