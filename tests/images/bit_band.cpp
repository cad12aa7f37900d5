// Bits set, cleared and read through the bit-band aliases with word,
// halfword and byte accesses: an SRAM word, code in SRAM changed a bit at a
// time, GPIO port F's GPIODIR and GPIODATA, UART0's UARTCTL, a FIFO popped
// by an alias read, ADCISC (write 1 to clear: the bus writes back the other
// set bits too, so they clear as well), a wait on UARTFR.TXFE through the
// alias and one on an SRAM bit that SysTick's handler sets through it.
// Every result is a decimal line.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t sram_word = 0x2000'2000;  // above the stack's top, where nothing else lives
constexpr std::uint32_t code = 0x2000'3000;
constexpr std::uint32_t flag = 0x2000'2004;  // bit 5: SysTick's handler has run

constexpr std::uint32_t gpio_f_dir = gpio_f::dir;
constexpr std::uint32_t adcim = 0x4003'8008;
constexpr std::uint32_t adcssctl2 = 0x4003'8084;
constexpr std::uint32_t adcssfifo2 = 0x4003'8088;
constexpr std::uint32_t adcssfstat2 = 0x4003'808C;
constexpr std::uint32_t fstat_empty = 8;
constexpr std::uint32_t end0_ie0 = 0x6;
constexpr std::uint32_t ss2_ss3 = 0x0C;

// The alias word of bit `bit` of the byte at `address` (either region).
constexpr std::uint32_t alias(std::uint32_t address, unsigned bit) {
  const std::uint32_t region = address & 0xF000'0000U;
  return region + 0x0200'0000U + (address - region) * 32 + bit * 4;
}
// Of bit `bit` of the word at `address`.
constexpr std::uint32_t word_alias(std::uint32_t address, unsigned bit) { return alias(address + bit / 8, bit % 8); }

volatile std::uint32_t& word(std::uint32_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }
volatile std::uint16_t& half(std::uint32_t address) { return *reinterpret_cast<volatile std::uint16_t*>(address); }
volatile std::uint8_t& byte(std::uint32_t address) { return *reinterpret_cast<volatile std::uint8_t*>(address); }

}  // namespace

extern "C" [[gnu::used]] void tick() {
  word(word_alias(flag, 5)) = 1;
  constexpr std::uint32_t stctrl = 0xE000'E010;
  word(stctrl) = 0;
}

int main() {
  bare::uart0_init(104, 17);

  // SRAM: bit 0 by a word, bit 9 by a halfword, bit 31 by a byte access.
  word(sram_word) = 0;
  word(word_alias(sram_word, 0)) = 1;
  half(word_alias(sram_word, 9)) = 1;
  byte(word_alias(sram_word, 31)) = 0xFF;
  bare::put_line(word(sram_word));  // 2147484161
  bare::put_line(word(word_alias(sram_word, 0)) * 1000 + half(word_alias(sram_word, 9)) * 100 +
                 byte(word_alias(sram_word, 31)) * 10 + word(word_alias(sram_word, 1)));  // 1110
  byte(word_alias(sram_word, 9)) = 0;
  word(word_alias(sram_word, 31)) = 0xFFFF'FFFE;  // only bit 0 counts: a clear
  bare::put_line(word(sram_word));  // 1

  // Code: `movs r0, #1; bx lr`, then bit 1 of its immediate set: `movs r0, #3`.
  half(code) = 0x2001;
  half(code + 2) = 0x4770;
  using Function = std::uint32_t (*)();
  const auto function = reinterpret_cast<Function>(code | 1U);
  asm volatile("dsb\n isb" ::: "memory");
  const std::uint32_t before = function();
  word(alias(code, 1)) = 1;
  asm volatile("dsb\n isb" ::: "memory");
  bare::put_line(before * 10 + function());  // 13

  // GPIO port F: PF1-PF3 outputs, one bit each way, PF2 driven high.
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x20);
  word(word_alias(gpio_f_dir, 1)) = 1;
  half(word_alias(gpio_f_dir, 2)) = 1;
  byte(word_alias(gpio_f_dir, 3)) = 1;
  bare::put_line(reg::read(gpio_f_dir));  // 14
  byte(word_alias(gpio_f_dir, 3)) = 0;
  reg::store(gpio_f::den, 0x0E);
  word(word_alias(gpio_f::data, 2)) = 1;
  bare::put_line(reg::read(gpio_f::data) & 0x0E);  // 4
  bare::put_line(word(word_alias(gpio_f::data, 2)) * 10 + byte(word_alias(gpio_f::data, 1)));  // 10
  bare::put_line(reg::read(gpio_f_dir));  // 6

  // UART0's UARTCTL: UARTEN (0) and RXE (9) set, LBE (7) not.
  bare::put_line(word(word_alias(uart0::ctl, 0)) * 100 + half(word_alias(uart0::ctl, 9)) * 10 +
                 byte(word_alias(uart0::ctl, 7)));  // 110

  // ADC0: sequencers 2 and 3 convert once each, both raising ADCISC bits.
  board::enable_clock(sysctl::rcgcadc, sysctl::pradc, 0x01);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x31);
  reg::set_bits(gpio_e::afsel, 0x08);  // PE3 as AIN0
  reg::clear_bits(gpio_e::den, 0x08);
  reg::set_bits(gpio_e::amsel, 0x08);
  reg::store(adc0::actss, 0);
  reg::store(adc0::emux, 0);
  reg::store(adcssctl2, end0_ie0);
  reg::store(adc0::ssctl3, end0_ie0);
  reg::store(adcim, ss2_ss3);
  reg::store(adc0::actss, ss2_ss3);
  reg::store(adc0::pssi, ss2_ss3);
  reg::wait_until_set(adc0::ris, ss2_ss3);
  // One alias read of ADCSSFIFO2 takes its one entry.
  const std::uint32_t full = word(word_alias(adcssfstat2, fstat_empty));
  const std::uint8_t taken = byte(word_alias(adcssfifo2, 0));
  (void)taken;
  bare::put_line(full * 10 + word(word_alias(adcssfstat2, fstat_empty)));  // 1
  bare::put_line(word(word_alias(adc0::isc, 2)) * 10 + half(word_alias(adc0::isc, 3)));  // 11
  word(word_alias(adc0::isc, 3)) = 1;  // the word read back is 0xC: both bits are cleared
  bare::put_line(reg::read(adc0::ris));  // 0

  // Waits through the aliases: UART0 sends what it holds, SysTick fires once.
  while (byte(word_alias(uart0::fr, 7)) == 0) {
  }
  bare::put_line(1);
  word(flag) = 0;
  constexpr std::uint32_t streload = 0xE000'E014;
  constexpr std::uint32_t stcurrent = 0xE000'E018;
  constexpr std::uint32_t stctrl = 0xE000'E010;
  reg::store(streload, 16'000 - 1);
  reg::store(stcurrent, 0);
  reg::store(stctrl, 0x7);
  while (word(word_alias(flag, 5)) == 0) {
  }
  bare::put_line(word(flag));  // 32
  for (;;) {
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 13\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word tick\n"
    ".text\n");
