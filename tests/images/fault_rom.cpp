// Reads a word of the on-chip ROM's table (0x01000044), which the board does
// not model, with BusFault enabled. Stopped, the run ends with the ROM's
// diagnostic; with --on-fault vector the BusFault handler writes CFSR
// (PRECISERR and BFARVALID: 33280) and BFAR (16777284), steps past the
// load and a line "2" follows.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t bfar = 0xE000'ED38;
constexpr std::uint32_t busfaultena = 1U << 17;

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR. On past the 16-bit load.
extern "C" [[gnu::used]] void report_bus_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(cfsr));
  bare::put_line(reg::read(bfar));
  reg::store(cfsr, 0xFFFF'FFFF);
  frame[6] += 2;
}

extern "C" [[gnu::naked, gnu::used]] void bus_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_bus_fault\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 11);
  reg::set_bits(shcsr, busfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  std::uint32_t entry = 0;
  asm volatile("ldr %0, [%1]\n" : "=l"(entry) : "l"(0x0100'0044U) : "memory");
  (void)entry;
  bare::put_line(2);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI, HardFault, MemManage, BusFault, the rest parked.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word bus_fault_entry\n"
    ".rept 10\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
