// Stores to flash.
#include "reg.h"

int main() {
  reg::store(0x0000'0100, 1);
  for (;;) {
  }
}
