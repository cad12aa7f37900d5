// Moves SP a kilobyte down from the top of the 512-byte stack, below SRAM, and pushes.
int main() {
  asm volatile(
      "sub sp, sp, #1024\n"
      "push {r0}\n" ::
          : "memory");
  for (;;) {
  }
}
