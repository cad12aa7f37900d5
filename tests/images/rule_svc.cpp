// A supervisor call: the exception has nowhere to go.
int main() {
  asm volatile("svc #0");
  for (;;) {
  }
}
