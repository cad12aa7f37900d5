// A call into the on-chip ROM, as firmware built for its driver library
// makes: the ROM is not modelled, and the board says so.
#include <cstdint>

int main() {
  volatile std::uint32_t target = 0x0100'0101;  // Thumb
  reinterpret_cast<void (*)()>(target)();
  for (;;) {
  }
}
