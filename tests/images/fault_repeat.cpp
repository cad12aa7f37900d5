// A UsageFault handler that returns to the faulting instruction: an
// undefined instruction faults again at once, for ever. Writes "1" first;
// nothing after.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t usgfaultena = 1U << 18;

}  // namespace

extern "C" [[gnu::naked, gnu::used]] void usage_fault_entry() { asm volatile("bx lr\n"); }

int main() {
  bare::uart0_init(104, 17);
  reg::set_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(1);
  asm volatile("udf #0");
  for (;;) asm volatile("wfi");
}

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
