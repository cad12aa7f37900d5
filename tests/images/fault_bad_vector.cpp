// An SVC whose vector table entry is 0: an exception taken to a bad vector.
extern "C" [[gnu::naked, gnu::used]] void bare_reset() { asm volatile("svc #0\n 1: b 1b"); }

// Initial SP, reset, the system exceptions 2-10 parked at reset, SVCall (11) 0.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 9\n"
    ".word bare_reset\n"
    ".endr\n"
    ".word 0\n"
    ".text\n");
