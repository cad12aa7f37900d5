// A breakpoint instruction with no debugger attached: the exception has nowhere to go.
int main() {
  asm volatile("bkpt #0");
  for (;;) {
  }
}
