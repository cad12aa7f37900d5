// Runs a permanently undefined instruction.
int main() {
  asm volatile("udf #0");
  for (;;) {
  }
}
