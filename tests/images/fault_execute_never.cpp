// Calls into execute-never regions: first into the peripherals (UART0's
// block) with MemManage enabled, whose handler finds CFSR IACCVIOL; then
// into the system region with it disabled, escalated to HardFault (FORCED).
// Each handler writes what it finds as decimal lines and returns to the
// caller (the stacked PC is the address that could not be fetched; the
// stacked LR, the call's return). With --on-fault vector the lines are:
//   1, 1 (CFSR IACCVIOL), 1073790976 (stacked PC 0x4000C000), 2,
//   1073741824 (HFSR FORCED), 1 (CFSR IACCVIOL), 3758100480 (0xE0001000), 3
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t hfsr = 0xE000'ED2C;
constexpr std::uint32_t memfaultena = 1U << 16;

void call(std::uint32_t address) { reinterpret_cast<void (*)()>(address | 1U)(); }

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR. Back to the caller.
extern "C" [[gnu::used]] void report_mem_manage(std::uint32_t* frame) {
  bare::put_line(reg::read(cfsr));
  bare::put_line(frame[6]);
  reg::store(cfsr, 0xFFFF'FFFF);
  frame[6] = frame[5] & ~1U;
}

extern "C" [[gnu::used]] void report_hard_fault(std::uint32_t* frame) {
  bare::put_line(reg::read(hfsr));
  bare::put_line(reg::read(cfsr));
  bare::put_line(frame[6]);
  reg::store(hfsr, 0xFFFF'FFFF);
  reg::store(cfsr, 0xFFFF'FFFF);
  frame[6] = frame[5] & ~1U;
}

extern "C" [[gnu::naked, gnu::used]] void mem_manage_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_mem_manage\n"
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
  reg::set_bits(shcsr, memfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(1);
  call(0x4000'C000);  // UART0's registers
  bare::put_line(2);
  reg::clear_bits(shcsr, memfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  call(0xE000'1000);  // the system region
  bare::put_line(3);
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI, HardFault, MemManage, the rest parked.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".word bare_spin\n"
    ".word hard_fault_entry\n"
    ".word mem_manage_entry\n"
    ".rept 11\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
