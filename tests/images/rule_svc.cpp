// A supervisor call with PRIMASK set: nothing of configurable priority can
// preempt, so the SVC escalates to HardFault.
int main() {
  asm volatile(
      "cpsid i\n"
      "svc #0");
  for (;;) {
  }
}
