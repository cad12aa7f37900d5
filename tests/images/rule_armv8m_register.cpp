// Reads MSPLIM, a special register that ARMv8-M added: UNDEFINED on the
// Cortex-M4 (ARMv7-M leaves MRS of it UNPREDICTABLE), though the engine
// would read it as 0. Built for the Cortex-M4: the encoding goes in with .inst.
int main() {
  asm volatile(".inst.w 0xf3ef800a" ::: "r0");  // mrs r0, msplim
  for (;;) {
  }
}
