// Reads that take data: ADC0's sequencer 0 converts AIN0 in eight steps and
// main drains its FIFO with eight reads of ADCSSFIFO0; then UART0's receive
// FIFO, filled by sixteen equal bytes, is drained with sixteen reads of
// UARTDR. A constant input gives equal entries, so each read returns what
// the one before it did, and each must still take its own entry. Lines: the
// eight counts, ADCUSTAT, the sum of the sixteen bytes, and UARTFR.RXFE.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t adcssmux0 = 0x4003'8040;
constexpr std::uint32_t adcssctl0 = 0x4003'8044;
constexpr std::uint32_t adcssfifo0 = 0x4003'8048;
constexpr std::uint32_t adcustat = 0x4003'8018;
constexpr std::uint32_t ss0 = 0x01;
constexpr std::uint32_t eighth_step_end = 0x6000'0000;  // END7, IE7
constexpr std::uint32_t fr_rxfe = 0x10;
constexpr std::uint32_t fr_rxff = 0x40;

}  // namespace

int main() {
  bare::uart0_init(104, 17);
  board::enable_clock(sysctl::rcgcadc, sysctl::pradc, 0x01);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x11);
  reg::set_bits(gpio_e::afsel, 0x08);  // PE3 as AIN0
  reg::clear_bits(gpio_e::den, 0x08);
  reg::set_bits(gpio_e::amsel, 0x08);
  reg::store(adc0::actss, 0);
  reg::store(adc0::emux, 0);     // the processor triggers
  reg::store(adcssmux0, 0);      // AIN0 in every step
  reg::store(adcssctl0, eighth_step_end);
  reg::store(adc0::actss, ss0);
  reg::store(adc0::pssi, ss0);
  reg::wait_until_set(adc0::ris, ss0);
  std::uint32_t counts[8];
  for (auto& count : counts) count = reg::read(adcssfifo0) & 0xFFF;
  const std::uint32_t underflow = reg::read(adcustat);
  for (const auto count : counts) bare::put_line(count);
  bare::put_line(underflow);

  reg::wait_until_set(uart0::fr, fr_rxff);
  std::uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += reg::read(uart0::dr) & 0xFF;
  const std::uint32_t empty = (reg::read(uart0::fr) & fr_rxfe) != 0 ? 1 : 0;
  bare::put_line(sum);
  bare::put_line(empty);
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
