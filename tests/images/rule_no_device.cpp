// Reads a reserved block of the peripheral range: this part has no device there.
#include "reg.h"

int main() {
  (void)reg::read(0x4000'2000);
  for (;;) {
  }
}
