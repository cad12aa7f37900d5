// Tail-chaining: IRQ 0's handler pends IRQ 1 (of lower priority) and reads
// SysTick's count just before its return; IRQ 1, taken on IRQ 0's frame
// without unstacking it, reads the count first thing. The line is the
// clocks between the two reads: IRQ 0's load (2) and store (1, pipelined
// behind it), BX LR (1 + a refill of 2), the 6 clocks of the chain, IRQ 1's
// first load (2): 14. A return and a fresh entry would take 16 more. Then 1: main's registers came back through the frame.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ispr0 = 0xE000'E200;
constexpr std::uint32_t ipr0 = 0xE000'E400;
constexpr std::uint32_t stctrl = 0xE000'E010;
constexpr std::uint32_t streload = 0xE000'E014;
constexpr std::uint32_t stcurrent = 0xE000'E018;

// Above the stack (0x20001000 down): the count IRQ 0 read, then the difference.
volatile std::uint32_t* const counts = reinterpret_cast<volatile std::uint32_t*>(0x2000'1000);

}  // namespace

extern "C" [[gnu::naked, gnu::used]] void irq0_handler() {
  asm volatile(
      "ldr r0, =0xE000E200\n"
      "movs r1, #2\n"
      "str r1, [r0]\n"
      "ldr r0, =0x20001000\n"
      "ldr r2, =0xE000E018\n"
      "ldr r3, [r2]\n"
      "str r3, [r0]\n"
      "bx lr\n"
      ".ltorg\n");
}

extern "C" [[gnu::naked, gnu::used]] void irq1_handler() {
  asm volatile(
      "ldr r2, =0xE000E018\n"
      "ldr r3, [r2]\n"
      "ldr r0, =0x20001000\n"
      "ldr r1, [r0]\n"
      "subs r1, r1, r3\n"
      "str r1, [r0, #4]\n"
      "bx lr\n"
      ".ltorg\n");
}

int main() {
  bare::uart0_init(104, 17);
  reg::store(streload, 0x00FF'FFFF);
  reg::store(stcurrent, 0);
  reg::store(stctrl, 0x5);  // ENABLE, the system clock, no interrupt
  reg::store(ipr0, 0x0000'4020);  // IRQ 0 at 0x20, IRQ 1 at 0x40
  reg::store(bare::nvic_en0, 0x3);
  std::uint32_t kept = 0x1234'5678;
  asm volatile(
      "str %1, [%2]\n"
      "dsb\n isb\n"
      "nop\n"
      : "+r"(kept)
      : "r"(1U), "r"(ispr0)
      : "memory");
  bare::put_line(counts[1]);
  bare::put_line(kept == 0x1234'5678 ? 1 : 0);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, 14 system exceptions parked, IRQ 0, IRQ 1.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word irq0_handler\n"
    ".word irq1_handler\n"
    ".text\n");
