// A divide by zero with CCR DIV_0_TRP set, twice, after one that its IT
// block skips (which divides nothing, so traps nothing): first to the
// image's own UsageFault handler (SHCSR USGFAULTENA), then, with UsageFault
// disabled, escalated to its HardFault handler. Each handler writes the
// fault status it finds as decimal lines, steps over the UDIV and returns.
// With --on-fault vector the lines are:
//   1, 33554432 (CFSR DIVBYZERO), 2, 1073741824 (HFSR FORCED), 33554432, 3
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ccr = 0xE000'ED14;
constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t hfsr = 0xE000'ED2C;
constexpr std::uint32_t div_0_trp = 1U << 4;
constexpr std::uint32_t usgfaultena = 1U << 18;

std::uint32_t divide(std::uint32_t n, std::uint32_t d) {
  std::uint32_t q;
  asm volatile("udiv %0, %1, %2" : "=r"(q) : "r"(n), "r"(d));
  return q;
}

// Divides only by a divisor other than 0: UDIVNE under an IT block.
std::uint32_t divide_unless_zero(std::uint32_t n, std::uint32_t d) {
  std::uint32_t q = 0;
  asm volatile(
      "cmp %2, #0\n"
      "it ne\n"
      "udivne %0, %1, %2"
      : "+r"(q)
      : "r"(n), "r"(d)
      : "cc");
  return q;
}

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR.
extern "C" [[gnu::used]] void skip_udiv(std::uint32_t* frame) { frame[6] += 4; }

extern "C" [[gnu::used]] void report_usage_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(cfsr));
  reg::store(cfsr, 0xFFFF'FFFF);  // write one to clear
  skip_udiv(frame);
}

extern "C" [[gnu::used]] void report_hard_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(hfsr));
  bare::put_line(reg::read(cfsr));
  reg::store(hfsr, 0xFFFF'FFFF);
  reg::store(cfsr, 0xFFFF'FFFF);
  skip_udiv(frame);
}

// The frame is on MSP here: main runs on it.
extern "C" [[gnu::naked, gnu::used]] void usage_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_usage_fault\n"
      "pop {r4, pc}\n");
}

extern "C" [[gnu::naked, gnu::used]] void hard_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_hard_fault\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  reg::set_bits(ccr, div_0_trp);
  reg::set_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  const volatile std::uint32_t zero = 0;
  divide_unless_zero(7, zero);
  bare::put_line(1);
  divide(7, zero);
  bare::put_line(2);
  reg::clear_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  divide(7, zero);
  bare::put_line(3);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI, HardFault, MemManage, BusFault, UsageFault, the rest parked.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".word bare_spin\n"
    ".word hard_fault_entry\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word usage_fault_entry\n"
    ".rept 9\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
