// Stores the write buffer holds fault late, loads at once. With BusFault
// enabled (SHCSR BUSFAULTENA) the image's handler writes CFSR, then for a
// precise fault BFAR and steps over the load, for an imprecise one how far
// past the store the stacked PC is and the stacked R2 (7 if the instruction
// after the store ran). With --on-fault vector the lines are:
//   1024 (IMPRECISERR), 6, 7      a store to UART1 with its clock off: taken
//                                 at the next block, after the MOVS and the B
//   1024, 2, 0                    a store to an unmapped address: taken at
//                                 the next instruction
//   33280 (PRECISERR, BFARVALID), 1073795072 (BFAR 0x4000D000), 0
//                                 a load from UART1: precise, at the load
//   4                             main goes on
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t bfar = 0xE000'ED38;
constexpr std::uint32_t busfaultena = 1U << 17;
constexpr std::uint32_t preciserr = 1U << 9;
constexpr std::uint32_t uart1_dr = 0x4000'D000;  // its clock is never enabled
constexpr std::uint32_t unmapped = 0x3000'0000;

// Above the stack (0x20001000 down): where the faulting instruction is.
std::uint32_t& fault_site = *reinterpret_cast<std::uint32_t*>(0x2000'1000);

// STR, MOVS, B to the next: 16-bit each, so the block ends 6 bytes on.
void store_then_move(std::uint32_t address) {
  asm volatile(
      "movs r2, #0\n"
      "adr r3, 1f\n"
      "str r3, [%[site]]\n"
      "1: str %[value], [%[address]]\n"
      "movs r2, #7\n"
      "b 2f\n"
      "2:\n"
      :
      : [site] "l"(&fault_site), [value] "l"(0x41U), [address] "l"(address)
      : "r2", "r3", "memory");
}

std::uint32_t load(std::uint32_t address) {
  std::uint32_t v = 0;
  asm volatile(
      "adr r3, 1f\n"
      "str r3, [%[site]]\n"
      "1: ldr %[v], [%[address]]\n"
      : [v] "+l"(v)
      : [site] "l"(&fault_site), [address] "l"(address)
      : "r3", "memory");
  return v;
}

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR.
extern "C" [[gnu::used]] void report_bus_fault(std::uint32_t* frame) {
  const std::uint32_t status = reg::read(cfsr);
  bare::put_line(status);
  if ((status & preciserr) != 0) {
    bare::put_line(reg::read(bfar));
    bare::put_line(frame[6] - fault_site);
    frame[6] += 2;
  } else {
    bare::put_line(frame[6] - fault_site);
    bare::put_line(frame[2]);
  }
  reg::store(cfsr, 0xFFFF'FFFF);
}

extern "C" [[gnu::naked, gnu::used]] void bus_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_bus_fault\n"
      "pop {r4, pc}\n");
}

int main() {
  bare::uart0_init(104, 17);
  reg::set_bits(shcsr, busfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  store_then_move(uart1_dr);
  store_then_move(unmapped);
  (void)load(uart1_dr);
  bare::put_line(4);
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
