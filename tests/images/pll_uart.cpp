// The PLL at 80 MHz (400 MHz / 5 through RCC2 with DIV400), set up as the
// data sheet orders it, then UART0 at 115200 baud from the new clock, writing
// the lines 1, 2, 3, ... as fast as the wire takes them.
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
constexpr std::uint32_t rcc2_divide_by_5 = 4U << 22;  // SYSDIV2 2, SYSDIV2LSB 0: divisor 4 + 1
constexpr std::uint32_t rcc2_pwrdn2 = 1U << 13;
constexpr std::uint32_t rcc2_bypass2 = 1U << 11;
constexpr std::uint32_t rcc2_oscsrc2_mask = 0x7U << 4;  // 0: the main oscillator

// 80 MHz / (16 x 115200) = 43.40: IBRD 43, FBRD round(0.40 x 64) = 26.
constexpr std::uint32_t ibrd_115200 = 43;
constexpr std::uint32_t fbrd_115200 = 26;

}  // namespace

int main() {
  reg::set_bits(rcc2, rcc2_usercc2 | rcc2_bypass2);
  reg::store(rcc, (reg::read(rcc) & ~rcc_xtal_mask) | rcc_xtal_16mhz);
  reg::clear_bits(rcc2, rcc2_oscsrc2_mask | rcc2_pwrdn2);
  reg::store(rcc2, (reg::read(rcc2) & ~rcc2_sysdiv2_and_lsb) | rcc2_div400 | rcc2_divide_by_5);
  reg::wait_until_set(ris, plllris);
  reg::clear_bits(rcc2, rcc2_bypass2);
  bare::uart0_init(ibrd_115200, fbrd_115200);
  for (std::uint32_t n = 1;; ++n) bare::put_line(n);
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
