// Sleeps with nothing to wake it: no device event is pending.
int main() {
  asm volatile("wfi");
  for (;;) {
  }
}
