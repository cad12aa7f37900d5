// Multiple, doubleword and floating-point transfers fault unaligned with
// CCR UNALIGN_TRP clear (its reset value), where a single LDR is taken. The
// image's UsageFault handler (SHCSR USGFAULTENA) writes CFSR and steps over
// the 32-bit instruction. With --on-fault vector the lines are:
//   16777216 (CFSR UNALIGNED) for LDRD, LDM, STRD, VLDR and STM each,
//   1430532898 (0x55443322: LDR from offset 1, taken),
//   1 (an LDRD that its IT block skips), 2289526357 (0x88776655, an aligned LDRD)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t usgfaultena = 1U << 18;

}  // namespace

extern "C" [[gnu::used]] void report_usage_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(cfsr));
  reg::store(cfsr, 0xFFFF'FFFF);
  frame[6] += 4;
}

extern "C" [[gnu::naked, gnu::used]] void usage_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_usage_fault\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  alignas(8) volatile std::uint8_t bytes[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  volatile std::uint8_t* odd = bytes + 1;
  reg::set_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  asm volatile("ldrd r2, r3, [%0]" ::"r"(odd) : "r2", "r3", "memory");
  asm volatile("ldmia.w %0, {r2, r3}" ::"r"(odd) : "r2", "r3", "memory");
  asm volatile("movs r2, #0\n movs r3, #0\n strd r2, r3, [%0]" ::"r"(odd) : "r2", "r3", "memory");
  asm volatile("vldr s0, [%0]" ::"r"(odd) : "s0", "memory");
  asm volatile("stmia.w %0, {r2, r3}" ::"r"(odd) : "r2", "r3", "memory");
  std::uint32_t single = 0;
  asm volatile("ldr.w %0, [%1]" : "=r"(single) : "r"(odd) : "memory");
  bare::put_line(single);
  std::uint32_t skipped = 1;
  asm volatile(
      "cmp %1, #0\n"
      "it eq\n"
      "ldrdeq %0, r3, [%1]"
      : "+r"(skipped)
      : "r"(odd)
      : "r3", "cc", "memory");
  bare::put_line(skipped);
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  asm volatile("ldrd %0, %1, [%2]" : "=r"(low), "=r"(high) : "r"(bytes) : "memory");
  bare::put_line(high);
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
