// Busy-waits on counters that move between events: at 80 MHz (the PLL),
// SysTick counting PIOSC / 4 (20 system clocks a step) from STRELOAD
// 0xFFFFFF: wait while STCURRENT reads 0 (until its first step), then 100
// steps (25 us); then timer 0A, 16-bit with prescaler 255 (256 clocks a
// step), counting down from 0xFFFF: wait for 10 steps (32 us). A line "1"
// and a line "2" as each wait ends; the wire shows when.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ris = 0x400F'E050;
constexpr std::uint32_t rcc = 0x400F'E060;
constexpr std::uint32_t rcc2 = 0x400F'E070;
constexpr std::uint32_t plllris = 1U << 6;
constexpr std::uint32_t rcc_xtal_mask = 0x1FU << 6;
constexpr std::uint32_t rcc_xtal_16mhz = 0x15U << 6;
constexpr std::uint32_t rcc2_usercc2 = 1U << 31;
constexpr std::uint32_t rcc2_div400 = 1U << 30;
constexpr std::uint32_t rcc2_sysdiv2_and_lsb = 0x7FU << 22;
constexpr std::uint32_t rcc2_divide_by_5 = 4U << 22;
constexpr std::uint32_t rcc2_pwrdn2 = 1U << 13;
constexpr std::uint32_t rcc2_bypass2 = 1U << 11;
constexpr std::uint32_t rcc2_oscsrc2_mask = 0x7U << 4;

constexpr std::uint32_t stctrl = 0xE000'E010;
constexpr std::uint32_t streload = 0xE000'E014;
constexpr std::uint32_t stcurrent = 0xE000'E018;
constexpr std::uint32_t stctrl_enable_piosc_4 = 0x1;  // CLK_SRC 0: PIOSC / 4

constexpr std::uint32_t rcgctimer = 0x400F'E604;
constexpr std::uint32_t prtimer = 0x400F'EA04;
constexpr std::uint32_t gptmcfg = 0x4003'0000;
constexpr std::uint32_t gptmtamr = 0x4003'0004;
constexpr std::uint32_t gptmctl = 0x4003'000C;
constexpr std::uint32_t gptmtailr = 0x4003'0028;
constexpr std::uint32_t gptmtapr = 0x4003'0038;
constexpr std::uint32_t gptmtar = 0x4003'0048;

}  // namespace

int main() {
  reg::set_bits(rcc2, rcc2_usercc2 | rcc2_bypass2);
  reg::store(rcc, (reg::read(rcc) & ~rcc_xtal_mask) | rcc_xtal_16mhz);
  reg::clear_bits(rcc2, rcc2_oscsrc2_mask | rcc2_pwrdn2);
  reg::store(rcc2, (reg::read(rcc2) & ~rcc2_sysdiv2_and_lsb) | rcc2_div400 | rcc2_divide_by_5);
  reg::wait_until_set(ris, plllris);
  reg::clear_bits(rcc2, rcc2_bypass2);
  bare::uart0_init(43, 26);  // 115200 from 80 MHz

  reg::store(streload, 0xFF'FFFF);
  reg::store(stcurrent, 0);
  reg::store(stctrl, stctrl_enable_piosc_4);
  while (reg::read(stcurrent) == 0) {
  }
  while (reg::read(stcurrent) > 0xFF'FFFF - 100) {
  }
  bare::put_line(1);

  board::enable_clock(rcgctimer, prtimer, 0x01);
  reg::store(gptmcfg, 0x4);   // 16-bit
  reg::store(gptmtamr, 0x2);  // periodic, down
  reg::store(gptmtailr, 0xFFFF);
  reg::store(gptmtapr, 255);
  reg::store(gptmctl, 0x1);
  while (reg::read(gptmtar) > 0xFFFF - 10) {
  }
  bare::put_line(2);
  for (;;) {
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
