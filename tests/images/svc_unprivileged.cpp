// SVC from unprivileged thread mode on PSP (CONTROL nPRIV | SPSEL), twice:
// the handler runs privileged on MSP with nPRIV kept in CONTROL, and the
// return puts main back on PSP, still unprivileged, so that its CPSID I and
// MSR BASEPRI before each SVC do nothing (with PRIMASK set the SVC could not
// be taken). Lines, for each SVC:
//   4294967293 (EXC_RETURN 0xFFFFFFFD: basic frame, thread mode, PSP),
//   1 (CONTROL in the handler: nPRIV), 0 (PRIMASK + BASEPRI), 1 (SP on MSP),
//   3 (CONTROL in main again), 1 (SP on PSP again)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t main_stack_top = 0x2000'1000;
constexpr std::uint32_t process_stack_top = 0x2000'2000;

std::uint32_t control() {
  std::uint32_t value = 0;
  asm volatile("mrs %0, control" : "=r"(value));
  return value;
}

std::uint32_t sp() {
  std::uint32_t value = 0;
  asm volatile("mov %0, sp" : "=r"(value));
  return value;
}

bool below(std::uint32_t value, std::uint32_t top) { return value > top - 0x800 && value <= top; }

}  // namespace

extern "C" [[gnu::used]] void report_svc(std::uint32_t exc_return) {
  std::uint32_t primask = 0;
  std::uint32_t basepri = 0;
  asm volatile("mrs %0, primask\n mrs %1, basepri" : "=r"(primask), "=r"(basepri));
  bare::put_line(exc_return);
  bare::put_line(control());
  bare::put_line(primask + basepri);
  bare::put_line(below(sp(), main_stack_top) ? 1 : 0);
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
  asm volatile(
      "msr psp, %0\n"
      "mov r0, #3\n"
      "msr control, r0\n"
      "isb\n" ::"r"(process_stack_top)
      : "r0", "memory");
  for (int round = 0; round < 2; ++round) {
    asm volatile(
        "cpsid i\n"
        "mov r0, #0x40\n"
        "msr basepri, r0\n"
        "svc #0\n" ::
            : "r0", "memory");
    bare::put_line(control());
    bare::put_line(below(sp(), process_stack_top) ? 1 : 0);
  }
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
