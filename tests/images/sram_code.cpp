// Code that writes code: main writes `movs r0, #n; bx lr` into SRAM, runs
// it, and writes a line with the sum of what it returned every 256 turns,
// for ever; each write replaces code the engine has translated.
#include <cstdint>

#include "bare_uart0.h"

namespace {

// Above the stack's top (0x20001000), where nothing else lives.
volatile std::uint16_t* const code = reinterpret_cast<volatile std::uint16_t*>(0x2000'2000);

}  // namespace

int main() {
  bare::uart0_init(104, 17);
  std::uint32_t sum = 0;
  for (std::uint32_t turn = 0;; ++turn) {
    code[0] = static_cast<std::uint16_t>(0x2000 | (turn & 0xFF));  // movs r0, #n
    code[1] = 0x4770;                                              // bx lr
    asm volatile("dsb\n isb" ::: "memory");
    using Function = std::uint32_t (*)();
    sum += reinterpret_cast<Function>(reinterpret_cast<std::uintptr_t>(code) | 1U)();
    if ((turn & 0xFF) == 0xFF) bare::put_line(sum);
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
