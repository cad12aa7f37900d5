// An SVC from an SP that is 4 mod 8, with CCR STKALIGN cleared and then set
// (its reset value). The handler writes how far below that SP its frame
// is, and the stacked xPSR's bit 9 (the frame was realigned); main writes
// whether SP came back. With --on-fault vector or not the lines are:
//   32, 0, 1    STKALIGN clear: the frame right below SP, 4-byte aligned
//   36, 512, 1  STKALIGN set: 4 more below it, 8-byte aligned, bit 9 set
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ccr = 0xE000'ED14;
constexpr std::uint32_t stkalign = 1U << 9;

// Above the stack (0x20001000 down): SP at the SVC.
volatile std::uint32_t& sp_at_svc = *reinterpret_cast<volatile std::uint32_t*>(0x2000'1000);

// SP to 4 mod 8 below where it was, SVC, SP back; 1 if SP came back as it was set.
std::uint32_t svc_from_odd_sp() {
  std::uint32_t same = 0;
  asm volatile(
      "mov r3, sp\n"
      "bic r2, r3, #7\n"
      "sub r2, r2, #12\n"
      "mov sp, r2\n"
      "str r2, [%[at]]\n"
      "svc #0\n"
      "mov r1, sp\n"
      "mov sp, r3\n"
      "cmp r1, r2\n"
      "ite eq\n"
      "moveq %[same], #1\n"
      "movne %[same], #0\n"
      : [same] "=r"(same)
      : [at] "r"(&sp_at_svc)
      : "r1", "r2", "r3", "cc", "memory");
  return same;
}

}  // namespace

extern "C" [[gnu::used]] void report_svc(const std::uint32_t* frame) {
  bare::put_line(sp_at_svc - reinterpret_cast<std::uint32_t>(frame));
  bare::put_line(frame[7] & (1U << 9));
}

// In handler mode SP is the frame; the report returns with EXC_RETURN in LR.
extern "C" [[gnu::naked, gnu::used]] void svc_entry() {
  asm volatile(
      "mov r0, sp\n"
      "b report_svc\n");
}

int main() {
  bare::uart0_init(104, 17);
  reg::clear_bits(ccr, stkalign);
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(svc_from_odd_sp());
  reg::set_bits(ccr, stkalign);
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(svc_from_odd_sp());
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
