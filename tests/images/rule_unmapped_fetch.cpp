// Jumps to an address nothing is mapped at.
#include <cstdint>

int main() {
  volatile std::uint32_t target = 0x3000'0001;  // Thumb
  reinterpret_cast<void (*)()>(target)();
  for (;;) {
  }
}
