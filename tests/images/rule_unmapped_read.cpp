// Reads an address nothing is mapped at.
#include "reg.h"

int main() {
  (void)reg::read(0x3000'0000);
  for (;;) {
  }
}
