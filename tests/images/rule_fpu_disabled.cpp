// A floating-point instruction straight from reset, before anything grants
// CP10/CP11 in CPACR. Its own vector table and link (bare.ld): the project's
// start-up grants the FPU first thing.
extern "C" [[gnu::naked, noreturn]] void bare_reset() {
  asm volatile(
      "vmov.f32 s0, #1.0\n"
      "1: b 1b\n");
}

// Initial SP and the reset vector; the linker sets the reset vector's Thumb bit.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20000200\n"
    ".word bare_reset\n"
    ".text\n");
