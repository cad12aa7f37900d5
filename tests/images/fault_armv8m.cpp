// Instructions that ARMv8-M added and ARMv7-M lacks (and two of ARMv7-A's),
// each right after a MOVS that sets R0 to its number, in the same block: on
// a Cortex-M4 each is UNDEFINED, a UsageFault with CFSR UNDEFINSTR, taken
// with the MOVS done and the instruction's own address stacked. The image's
// UsageFault handler (SHCSR USGFAULTENA) writes the stacked R0 as a line if
// it finds UNDEFINSTR and that address, else 0, and steps over the
// instruction. One under an IT block whose condition fails does nothing.
// With --on-fault vector the lines are 1 to 8, then 9 from main. Built for
// the Cortex-M4: the encodings go in with .inst.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t shcsr = 0xE000'ED24;
constexpr std::uint32_t cfsr = 0xE000'ED28;
constexpr std::uint32_t usgfaultena = 1U << 18;
constexpr std::uint32_t undefinstr = 1U << 16;

}  // namespace

// Where each instruction is: labels in main's code below.
extern "C" const std::uint16_t armv8m_lda[], armv8m_mrs_msplim[], armv8m_sg[], armv8m_bxns[], armv7a_ldrexd[],
    armv8m_vlldm[], armv8m_msr_psplim[], armv8m_tt[];

namespace {

const std::uint16_t* const faulting[] = {armv8m_lda,   armv8m_mrs_msplim, armv8m_sg,         armv8m_bxns,
                                         armv7a_ldrexd, armv8m_vlldm,      armv8m_msr_psplim, armv8m_tt};

}  // namespace

// The frame the fault stacked: R0-R3, R12, LR, PC, xPSR.
extern "C" [[gnu::used]] void report_usage_fault(std::uint32_t* frame) {
  const std::uint32_t pc = frame[6];
  bool known = false;
  for (const auto* at : faulting) known = known || (reinterpret_cast<std::uint32_t>(at) & ~1U) == pc;
  bare::put_line(known && reg::read(cfsr) == undefinstr ? frame[0] : 0);
  reg::store(cfsr, 0xFFFF'FFFF);  // write one to clear
  const auto first = *reinterpret_cast<const std::uint16_t*>(pc);
  frame[6] = pc + ((first >> 11) >= 0x1D ? 4 : 2);
}

// The frame is on MSP here: main runs on it.
extern "C" [[gnu::naked, gnu::used]] void usage_fault_entry() {
  asm volatile(
      "push {r4, lr}\n"
      "add r0, sp, #8\n"
      "bl report_usage_fault\n"
      "pop {r4, pc}\n");
}

// R1 and R3 point into SRAM, should an engine run them as ARMv8-M would.
#define ARMV8M_CASE(number, label, instruction)             \
  asm volatile(                                             \
      "movw r1, #0x0800\n"                                  \
      "movt r1, #0x2000\n"                                  \
      "mov r3, r1\n"                                        \
      "movs r0, #" #number "\n"                             \
      ".global " #label "\n" #label ":\n" instruction "\n" \
      :                                                     \
      :                                                     \
      : "r0", "r1", "r2", "r3", "memory", "cc")

int main() {
  bare::uart0_init(104, 17);
  reg::set_bits(shcsr, usgfaultena);
  asm volatile("dsb\n isb" ::: "memory");
  ARMV8M_CASE(1, armv8m_lda, ".inst.w 0xe8d10faf");         // lda r0, [r1]
  ARMV8M_CASE(2, armv8m_mrs_msplim, ".inst.w 0xf3ef800a");  // mrs r0, msplim
  ARMV8M_CASE(3, armv8m_sg, ".inst.w 0xe97fe97f");          // sg
  ARMV8M_CASE(4, armv8m_bxns, ".inst.n 0x4774");            // bxns lr
  ARMV8M_CASE(5, armv7a_ldrexd, ".inst.w 0xe8d1027f");      // ldrexd r0, r2, [r1]
  ARMV8M_CASE(6, armv8m_vlldm, ".inst.w 0xec310a00");       // vlldm r1
  ARMV8M_CASE(7, armv8m_msr_psplim, ".inst.w 0xf380880b");  // msr psplim, r0
  ARMV8M_CASE(8, armv8m_tt, ".inst.w 0xe841f000");          // tt r0, r1
  // mrs r0, msplim under an IT block that skips it: no fault, R0 kept.
  std::uint32_t kept = 9;
  asm volatile(
      "cmp %0, %0\n"
      "it ne\n"
      ".inst.w 0xf3ef800a\n"
      : "+r"(kept)
      :
      : "cc");
  bare::put_line(kept);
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
