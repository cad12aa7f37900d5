// An interrupt taken from thread mode on PSP with the FP context active:
// the handler finds EXC_RETURN 0xFFFFFFED (FP frame, thread mode, PSP) in
// LR and changes S0; after the return main finds its S0, CONTROL with SPSEL
// and FPCA again and SP back on the process stack. Lines:
//   4294967277 (EXC_RETURN), 1 (S0 kept), 6 (CONTROL SPSEL | FPCA), 1 (SP on PSP)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t stir = 0xE000'EF00;
constexpr std::uint32_t process_stack_top = 0x2000'2000;

}  // namespace

extern "C" [[gnu::used]] void report_exc_return(std::uint32_t exc_return) {
  bare::put_line(exc_return);
  asm volatile("vmov.f32 s0, #2.0" ::: "s0");
}

extern "C" [[gnu::naked, gnu::used]] void irq0_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "mov r0, lr\n"
      "bl report_exc_return\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  reg::store(bare::nvic_en0, 1);
  asm volatile(
      "msr psp, %0\n"
      "mov r0, #2\n"
      "msr control, r0\n"
      "isb\n" ::"r"(process_stack_top)
      : "r0", "memory");
  float kept = 1.0f;
  asm volatile("vmov.f32 s0, #1.0\n" ::: "s0");
  reg::store(stir, 0);
  asm volatile("dsb\n isb" ::: "memory");
  asm volatile("vmov %0, s0" : "=r"(kept));
  std::uint32_t control = 0;
  std::uint32_t sp = 0;
  asm volatile("mrs %0, control\n mov %1, sp" : "=r"(control), "=r"(sp));
  bare::put_line(kept == 1.0f ? 1 : 0);
  bare::put_line(control);  // SPSEL | FPCA: a Cortex-M4 has no SFPA
  bare::put_line(sp > process_stack_top - 0x400 && sp <= process_stack_top ? 1 : 0);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, the system exceptions parked, IRQ 0.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word irq0_entry\n"
    ".text\n");
