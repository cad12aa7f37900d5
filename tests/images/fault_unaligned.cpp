// An unaligned word load, twice, after one that its IT block skips (which
// loads nothing, so traps nothing): with CCR UNALIGN_TRP set it goes to the
// image's own UsageFault handler (SHCSR USGFAULTENA), which writes CFSR and
// steps over the load; with the trap cleared the core takes it. With
// --on-fault vector the lines are:
//   1, 16777216 (CFSR UNALIGNED), 2, 1430532898 (0x55443322, the bytes from offset 1)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ccr = 0xE000'ED14;
constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t unalign_trp = 1U << 3;
constexpr std::uint32_t usgfaultena = 1U << 18;

// A 16-bit LDR, so that the handler knows how far to step.
std::uint32_t load_word(const volatile std::uint8_t* p) {
  std::uint32_t v = 0;
  asm volatile("ldr.n %0, [%1]" : "+l"(v) : "l"(p) : "memory");
  return v;
}

// LDREQ after a compare that fails: skipped.
void skipped_load(const volatile std::uint8_t* p) {
  std::uint32_t v = 0;
  asm volatile(
      "cmp %1, #0\n"
      "it eq\n"
      "ldreq %0, [%1]"
      : "+l"(v)
      : "l"(p)
      : "cc", "memory");
}

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR.
extern "C" [[gnu::used]] void report_usage_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(cfsr));
  reg::store(cfsr, 0xFFFF'FFFF);  // write one to clear
  frame[6] += 2;
}

// The frame is on MSP here: main runs on it.
extern "C" [[gnu::naked, gnu::used]] void usage_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_usage_fault\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  alignas(4) volatile std::uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  reg::set_bits(ccr, unalign_trp);
  reg::set_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  skipped_load(bytes + 1);
  bare::put_line(1);
  (void)load_word(bytes + 1);
  bare::put_line(2);
  reg::clear_bits(ccr, unalign_trp);
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(load_word(bytes + 1));
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI, HardFault, MemManage, BusFault, UsageFault, the rest parked.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word usage_fault_entry\n"
    ".rept 9\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
