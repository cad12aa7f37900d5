// Reads the peripheral range where this part has no device.
#include "reg.h"

int main() {
  (void)reg::read(0x4000'1000);
  for (;;) {
  }
}
