// Writes an address nothing is mapped at.
#include "reg.h"

int main() {
  reg::store(0x3000'0000, 1);
  for (;;) {
  }
}
