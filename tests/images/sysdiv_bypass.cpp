// The PLL bypassed and powered down, the system clock the 16 MHz crystal
// through SYSDIV: each line leaves UART0 at 16 MHz, then one straight run of
// code (one block) drops the clock to 1 MHz, reads RCC2 twice, raises it to
// 16 MHz again and reads it twice more, the clock changing twice inside it.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t rcc = 0x400F'E060;
constexpr std::uint32_t rcc2 = 0x400F'E070;
constexpr std::uint32_t rcc_xtal_mask = 0x1FU << 6;
constexpr std::uint32_t rcc_xtal_16mhz = 0x15U << 6;
constexpr std::uint32_t rcc_usesysdiv = 1U << 22;
constexpr std::uint32_t rcc2_usercc2 = 1U << 31;
constexpr std::uint32_t rcc2_sysdiv2_shift = 23;
constexpr std::uint32_t rcc2_pwrdn2 = 1U << 13;
constexpr std::uint32_t rcc2_bypass2 = 1U << 11;
// OSCSRC2 0 (the main oscillator), SYSDIV2 n: the crystal divided by n + 1.
constexpr std::uint32_t rcc2_16mhz = rcc2_usercc2 | rcc2_pwrdn2 | rcc2_bypass2;
constexpr std::uint32_t rcc2_1mhz = rcc2_16mhz | 15U << rcc2_sysdiv2_shift;
constexpr std::uint32_t uart0_fr = 0x4000'C018;
constexpr std::uint32_t fr_busy = 1U << 3;

// 16 MHz / (16 x 115200) = 8.68: IBRD 8, FBRD round(0.68 x 64) = 44.
constexpr std::uint32_t ibrd_115200 = 8;
constexpr std::uint32_t fbrd_115200 = 44;

}  // namespace

int main() {
  reg::store(rcc2, rcc2_16mhz);
  reg::store(rcc, (reg::read(rcc) & ~rcc_xtal_mask) | rcc_xtal_16mhz | rcc_usesysdiv);
  bare::uart0_init(ibrd_115200, fbrd_115200);
  for (std::uint32_t n = 1;; ++n) {
    bare::put_line(n);
    reg::wait_until_clear(uart0_fr, fr_busy);  // no frame in flight across the change
    reg::store(rcc2, rcc2_1mhz);
    reg::read(rcc2);
    reg::read(rcc2);
    reg::store(rcc2, rcc2_16mhz);
    reg::read(rcc2);
    reg::read(rcc2);
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".text\n");
