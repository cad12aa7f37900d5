// An undefined instruction whose HardFault handler hits another: with
// --on-fault vector the first escalates to HardFault (UsageFault is not
// enabled), the second finds nothing that can preempt HardFault: a lockup.
extern "C" [[gnu::naked, gnu::used]] void bare_reset() { asm volatile("udf #0"); }

extern "C" [[gnu::naked, gnu::used]] void lockup_hard_fault() { asm volatile("udf #1"); }

// Initial SP, reset, NMI, HardFault.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".word bare_reset\n"
    ".word lockup_hard_fault\n"
    ".text\n");
