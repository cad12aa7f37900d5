// The core's debug and trace blocks as firmware uses them, at 16 MHz:
//   1. DWT_CYCCNT around a known loop (100 turns of SUBS and BNE): the
//      cycles by the core's table, 2 + 1 + 99 x 3 + 2 = 302 (SUBS 1, a taken
//      BNE 1 + a refill of 1);
//   2. MVFR0, the FPU's feature register: 269549601 (0x10110021);
//   3. a 1 ms delay from DWT_CYCCNT set to 0, polling it until it reaches
//      16000, then the count after it;
// then "ITM\n" on ITM stimulus port 0 (bytes, each after polling the port
// ready) and a word "abcd", set up as SWO printf is (DEMCR.TRCENA, the lock,
// TCR, TER, the TPIU's protocol and prescaler), and a line "4".
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t demcr = 0xE000'EDFC;
constexpr std::uint32_t demcr_trcena = 1U << 24;
constexpr std::uint32_t dwt_ctrl = 0xE000'1000;
constexpr std::uint32_t dwt_cyccnt = 0xE000'1004;
constexpr std::uint32_t dwt_cyccntena = 1U << 0;
constexpr std::uint32_t mvfr0 = 0xE000'EF40;
constexpr std::uint32_t itm_stim0 = 0xE000'0000;
constexpr std::uint32_t itm_ter = 0xE000'0E00;
constexpr std::uint32_t itm_tcr = 0xE000'0E80;
constexpr std::uint32_t itm_lar = 0xE000'0FB0;
constexpr std::uint32_t itm_itmena = 1U << 0;
constexpr std::uint32_t tpiu_acpr = 0xE004'0010;
constexpr std::uint32_t tpiu_sppr = 0xE004'00F0;
constexpr std::uint32_t sppr_nrz = 2;

void itm_put(char c) {
  while (reg::read(itm_stim0) == 0) {
  }
  *reinterpret_cast<volatile std::uint8_t*>(itm_stim0) = static_cast<std::uint8_t>(c);
}

}  // namespace

int main() {
  bare::uart0_init(8, 44);  // 115200 from 16 MHz
  reg::set_bits(demcr, demcr_trcena);
  reg::store(dwt_cyccnt, 0);
  reg::set_bits(dwt_ctrl, dwt_cyccntena);

  std::uint32_t start = 0;
  std::uint32_t end = 0;
  asm volatile(
      "ldr %0, [%2]\n"
      "movs r3, #100\n"
      "1: subs r3, #1\n"
      "bne 1b\n"
      "ldr %1, [%2]\n"
      : "=&l"(start), "=&l"(end)
      : "l"(dwt_cyccnt)
      : "r3", "cc", "memory");
  bare::put_line(end - start);
  bare::put_line(reg::read(mvfr0));

  // A pure poll (a load and a compare with a constant): the board may skip
  // its turns only while what it reads stays the same, which CYCCNT never does.
  reg::store(dwt_cyccnt, 0);
  while (reg::read(dwt_cyccnt) < 16'000) {
  }
  bare::put_line(reg::read(dwt_cyccnt));

  reg::store(tpiu_sppr, sppr_nrz);
  reg::store(tpiu_acpr, 7);  // 2 Mbaud SWO from 16 MHz, as a debug probe would be told
  reg::store(itm_lar, 0xC5AC'CE55);
  reg::store(itm_tcr, itm_itmena);
  reg::store(itm_ter, 1);
  for (const char* c = "ITM\n"; *c != 0; ++c) itm_put(*c);
  while (reg::read(itm_stim0) == 0) {
  }
  reg::store(itm_stim0, 0x6463'6261);  // "abcd"
  bare::put_line(4);
  for (;;) asm volatile("wfi");
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
