// Kernels timed with DWT_CYCCNT at 16 MHz (flash without wait states), one
// line each: the clocks from the load that reads the count before the
// kernel to the one after it (that first load's 2 included: it is
// word-aligned and follows a NOP, so nothing pipelines with it).
//   1. a delay loop of 1000 turns (SUBS, BNE);
//   2. 50 turns of four loads from one base, SUBS, BNE;
//   3. UDIV 100 / 10, then UDIV 0xFFFFFFFF / 1;
//   4. 50 turns of VMLA.F32, SUBS, BNE;
//   5. 50 turns of SUBS.W, BNE, the SUBS.W at 2 mod 4 (a split target);
//   6. four MLAs;
//   7. a call and its return (BL, BX LR) and a branch past the callee.
#include <cstdint>
#include <utility>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t demcr = 0xE000'EDFC;
constexpr std::uint32_t demcr_trcena = 1U << 24;
constexpr std::uint32_t dwt_ctrl = 0xE000'1000;
constexpr std::uint32_t dwt_cyccnt = 0xE000'1004;
constexpr std::uint32_t dwt_cyccntena = 1U << 0;

const std::uint32_t words[4] = {1, 2, 3, 4};

}  // namespace

// The read before a kernel, at a word boundary behind two NOPs.
#define READ_START(out, counter) ".balign 4\nnop\nnop\nldr " out ", [" counter "]\n"

int main() {
  bare::uart0_init(8, 44);  // 115200 from 16 MHz
  reg::set_bits(demcr, demcr_trcena);
  reg::set_bits(dwt_ctrl, dwt_cyccntena);
  const auto* counter = reinterpret_cast<volatile std::uint32_t*>(dwt_cyccnt);
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  asm volatile(
      READ_START("%0", "%2")
      "movw r3, #1000\n"
      "1: subs r3, #1\n"
      "bne 1b\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter)
      : "r3", "cc", "memory");
  bare::put_line(end - start);

  asm volatile(
      READ_START("%0", "%2")
      "movs r3, #50\n"
      "1: ldr r4, [%3]\n"
      "ldr r5, [%3, #4]\n"
      "ldr r6, [%3, #8]\n"
      "ldr ip, [%3, #12]\n"
      "subs r3, #1\n"
      "bne 1b\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter), "l"(words)
      : "r3", "r4", "r5", "r6", "ip", "cc", "memory");
  bare::put_line(end - start);

  for (const auto& [dividend, divisor] : {std::pair<std::uint32_t, std::uint32_t>{100, 10}, {0xFFFF'FFFF, 1}}) {
    std::uint32_t quotient = 0;
    asm volatile(
        READ_START("%0", "%3")
        "udiv %2, %4, %5\n"
        "ldr %1, [%3]\n"
        : "=&l"(start), "=&l"(end), "=&l"(quotient)
        : "l"(counter), "l"(dividend), "l"(divisor)
        : "memory");
    bare::put_line(end - start);
  }

  asm volatile(
      READ_START("%0", "%2")
      "movs r3, #50\n"
      "1: vmla.f32 s0, s1, s2\n"
      "subs r3, #1\n"
      "bne 1b\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter)
      : "r3", "s0", "s1", "s2", "cc", "memory");
  bare::put_line(end - start);

  asm volatile(
      READ_START("%0", "%2")
      "movs r3, #50\n"
      "nop\n"
      "1: subs.w r3, r3, #1\n"
      "bne 1b\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter)
      : "r3", "cc", "memory");
  bare::put_line(end - start);

  asm volatile(
      READ_START("%0", "%2")
      "mla r3, r4, r5, r3\n"
      "mla r3, r4, r5, r3\n"
      "mla r3, r4, r5, r3\n"
      "mla r3, r4, r5, r3\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter)
      : "r3", "r4", "r5", "memory");
  bare::put_line(end - start);

  asm volatile(
      READ_START("%0", "%2")
      "bl 2f\n"
      "b 3f\n"
      "2: bx lr\n"
      "3: ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(counter)
      : "lr", "memory");
  bare::put_line(end - start);
  for (;;) asm volatile("wfi");
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
