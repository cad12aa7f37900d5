// Sets UART0's UARTEN through the peripheral bit-band alias before the
// module's clock is enabled.
#include <cstdint>

#include "registers.h"

int main() {
  *reinterpret_cast<volatile std::uint32_t*>(0x4200'0000 + (uart0::ctl - 0x4000'0000) * 32) = 1;
  for (;;) {
  }
}
