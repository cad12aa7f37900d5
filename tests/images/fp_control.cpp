// CONTROL as a Cortex-M4 (ARMv7-M) shows it around floating-point code: FPCA
// (bit 2) alone, set by the first FP instruction, cleared on exception
// entry, set again by an FP instruction in the handler and restored by the
// return; never ARMv8-M's SFPA (bit 3), nor its Secure state's other bits.
// An SVC is the exception; the handler also clears the APSR's GE bits,
// which the return restores, and sets FAULTMASK, which the return clears.
// Lines, each CONTROL in full but the last three:
//   0 (main, before FP), 4 (main, after VMOV), 0 (handler, on entry),
//   4 (handler, after VMOV), 4294967273 (EXC_RETURN 0xFFFFFFE9: FP frame, thread mode, MSP),
//   4 (main, after the return), 1 (S0 kept over the handler's own), 15 (GE kept),
//   0 (FAULTMASK)
#include <cstdint>

#include "bare_uart0.h"

namespace {

std::uint32_t control() {
  std::uint32_t value = 0;
  asm volatile("mrs %0, control" : "=r"(value));
  return value;
}

}  // namespace

extern "C" [[gnu::used]] void report_svc(std::uint32_t exc_return) {
  bare::put_line(control());
  asm volatile("vmov.f32 s0, #2.0" ::: "s0");
  asm volatile("mov r0, #0\n msr apsr_g, r0" ::: "r0", "cc");
  bare::put_line(control());
  bare::put_line(exc_return);
  asm volatile("cpsid f" ::: "memory");
}

extern "C" [[gnu::naked, gnu::used]] void svc_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "mov r0, lr\n"
      "bl report_svc\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  bare::put_line(control());
  float kept = 1.0f;
  asm volatile("vmov.f32 s0, #1.0\n" ::: "s0");
  bare::put_line(control());
  std::uint32_t apsr = 0;
  asm volatile(
      "mov r0, #0x000F0000\n"
      "msr apsr_g, r0\n"
      "svc #0\n"
      "mrs %0, apsr"
      : "=r"(apsr)
      :
      : "r0", "cc", "memory");
  bare::put_line(control());
  asm volatile("vmov %0, s0" : "=r"(kept));
  bare::put_line(kept == 1.0f ? 1 : 0);
  bare::put_line(apsr >> 16 & 0xFU);
  std::uint32_t faultmask = 0;
  asm volatile("mrs %0, faultmask" : "=r"(faultmask));
  bare::put_line(faultmask);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, the system exceptions parked but SVCall (11).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 9\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word svc_entry\n"
    ".rept 4\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
