// Lazy FP stacking (FPCCR LSPEN and ASPEN, their reset values): an SVC from
// thread mode with the FP context active only reserves its FP frame. The
// handler writes FPCCR, FPCAR's distance from the frame and the frame's S0
// slot, then runs its first FP instruction, which saves S0-S15 and FPSCR
// there, and writes FPCCR and the slot again. A second SVC's handler runs no
// FP code and overwrites the slot: the return leaves the registers as they
// were (nothing to restore). A third, with LSPEN clear, stacks the FP
// context at once. Then, with ASPEN clear, an FP instruction leaves
// CONTROL.FPCA clear. The lines are:
//   3221225497 (FPCCR: ASPEN LSPEN HFRDY THREAD LSPACT), 32, 2779096485
//   (0xA5A5A5A5: not yet written), 3221225496 (LSPACT clear), 1065353216
//   (1.0f, thread's S0, saved), 1 (S0 back after the return)
//   3221225497, 1065353216 (S0 kept, the slot's 0 not restored), 3221225496
//   (thread: LSPACT clear, the rest as entry set it)
//   2147483648 (LSPEN clear: ASPEN alone), 1065353216 (S0 stacked at entry)
//   0 (CONTROL with ASPEN clear after an FP instruction)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t fpccr = 0xE000'EF34;
constexpr std::uint32_t fpcar = 0xE000'EF38;
constexpr std::uint32_t aspen = 1U << 31;
// The SVC's SP: its 26-word frame lies below it, in a stretch prefilled.
constexpr std::uint32_t svc_sp = 0x2000'0C00;
constexpr std::uint32_t fill = 0xA5A5'A5A5;

volatile std::uint32_t& second_svc = *reinterpret_cast<volatile std::uint32_t*>(0x2000'1000);

std::uint32_t s0_bits() {
  std::uint32_t v = 0;
  asm volatile("vmov %0, s0" : "=r"(v));
  return v;
}

std::uint32_t control() {
  std::uint32_t v = 0;
  asm volatile("mrs %0, control" : "=r"(v));
  return v;
}

// S0 = 1.0 (so CONTROL.FPCA), SP to svc_sp, SVC, SP back.
void svc_with_fp_context() {
  asm volatile(
      "vmov.f32 s0, #1.0\n"
      "mov r3, sp\n"
      "mov sp, %0\n"
      "svc #0\n"
      "mov sp, r3\n"
      :
      : "r"(svc_sp)
      : "r3", "s0", "memory");
}

}  // namespace

extern "C" [[gnu::used]] void report_svc(const std::uint32_t* frame) {
  if (second_svc == 0) {
    bare::put_line(reg::read(fpccr));
    bare::put_line(reg::read(fpcar) - reinterpret_cast<std::uint32_t>(frame));
    bare::put_line(frame[8]);
    asm volatile("vmov.f32 s0, #2.0" ::: "s0");
    bare::put_line(reg::read(fpccr));
    bare::put_line(frame[8]);
  } else if (second_svc == 1) {
    bare::put_line(reg::read(fpccr));
    const_cast<std::uint32_t*>(frame)[8] = 0;
  } else {
    bare::put_line(reg::read(fpccr));
    bare::put_line(frame[8]);
  }
}

extern "C" [[gnu::naked, gnu::used]] void svc_entry() {
  asm volatile(
      "mov r0, sp\n"
      "b report_svc\n");
}

int main() {
  bare::uart0_init(104, 17);
  for (std::uint32_t a = svc_sp - 0x100; a < svc_sp; a += 4) reg::store(a, fill);
  second_svc = 0;
  svc_with_fp_context();
  bare::put_line(s0_bits() == 0x3F80'0000U ? 1 : 0);
  second_svc = 1;
  svc_with_fp_context();
  bare::put_line(s0_bits());
  bare::put_line(reg::read(fpccr));
  reg::store(fpccr, aspen);  // LSPEN clear: the FP context stacked at once
  second_svc = 2;
  svc_with_fp_context();
  reg::clear_bits(fpccr, aspen);
  asm volatile("mov r0, #0\n msr control, r0\n isb" ::: "r0", "memory");
  asm volatile("vmov.f32 s1, #1.0" ::: "s1");
  bare::put_line(control());
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI, HardFault, MemManage, BusFault, UsageFault, 4
// reserved, SVCall, the rest parked.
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
