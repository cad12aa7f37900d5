// Reads, through the SRAM bit-band alias, bit 3 of 0x20008001: SRAM this
// part does not have (it has 32 KiB).
#include <cstdint>

int main() {
  (void)*reinterpret_cast<volatile std::uint8_t*>(0x2200'0000 + 0x8001 * 32 + 3 * 4);
  for (;;) {
  }
}
