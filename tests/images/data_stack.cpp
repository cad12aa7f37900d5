// Static data at the bottom of SRAM (data.ld): the reset path copies .data
// from flash and clears .bss, then writes the 1024 bytes below the initial SP
// (0x20008000, the top of SRAM) before main, which needs far less. main
// fills 64 bytes of heap just above .bss and prints the sum of .data and of
// .bss (1000 and 0 when both were set up), then counts lines. The stack's
// high-water mark is therefore exactly 1024 bytes.
#include <cstdint>

#include "bare_uart0.h"

extern "C" std::uint8_t __heap_start[];

namespace {

// 16 MHz / (16 x 115200) = 8.68: IBRD 8, FBRD round(0.68 x 64) = 44.
constexpr std::uint32_t ibrd_115200 = 8;
constexpr std::uint32_t fbrd_115200 = 44;

volatile std::uint32_t initialised[4] = {100, 200, 300, 400};
volatile std::uint32_t zeroed[8];

}  // namespace

extern "C" [[gnu::naked, noreturn, gnu::used]] void data_reset() {
  asm volatile(
      "ldr r0, =0xE000ED88\n"  // CPACR: grant the FPU
      "ldr r1, [r0]\n"
      "orr r1, r1, #0x00F00000\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "ldr r0, =__data_start\n"
      "ldr r1, =__data_end\n"
      "ldr r2, =__data_load\n"
      "1: cmp r0, r1\n"
      "bhs 2f\n"
      "ldr r3, [r2], #4\n"
      "str r3, [r0], #4\n"
      "b 1b\n"
      "2: ldr r0, =__bss_start\n"
      "ldr r1, =__bss_end\n"
      "movs r3, #0\n"
      "3: cmp r0, r1\n"
      "bhs 4f\n"
      "str r3, [r0], #4\n"
      "b 3b\n"
      "4: mov r1, sp\n"
      "sub r0, r1, #1024\n"
      "5: str r3, [r0], #4\n"
      "cmp r0, r1\n"
      "blo 5b\n"
      "bl main\n"
      "6: b 6b\n");
}

int main() {
  for (std::uint32_t i = 0; i < 64; ++i) __heap_start[i] = static_cast<std::uint8_t>(i);
  std::uint32_t data_sum = 0;
  for (auto word : initialised) data_sum += word;
  std::uint32_t bss_sum = 0;
  for (auto word : zeroed) bss_sum += word;
  zeroed[0] = data_sum;
  bare::uart0_init(ibrd_115200, fbrd_115200);
  bare::put_line(data_sum);
  bare::put_line(bss_sum);
  for (std::uint32_t n = 1;; ++n) bare::put_line(n);
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20008000\n"
    ".word data_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
