// ADC0 sample sequencer 3 converting AIN0 (PE3), read by polling.
#include "board.h"
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

namespace {

constexpr std::uint32_t pe3 = 0x08;
constexpr std::uint32_t ss3 = 0x08;                // sequencer 3's bit in ACTSS, RIS, ISC, PSSI
constexpr std::uint32_t emux_ss3_always = 0xF000;  // EM3 = 0xF: convert continuously
constexpr std::uint32_t ssctl3_end0_ie0 = 0x06;    // one single-ended step that ends the sequence and flags
constexpr std::uint32_t result_mask = 0x0FFF;      // 12-bit result

}  // namespace

void ADC0_Init() {
  board::enable_clock(sysctl::rcgcadc, sysctl::pradc, 0x01);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x10);

  reg::set_bits(gpio_e::afsel, pe3);
  reg::clear_bits(gpio_e::den, pe3);
  reg::set_bits(gpio_e::amsel, pe3);

  reg::clear_bits(adc0::actss, ss3);  // configure with the sequencer off
  reg::set_bits(adc0::emux, emux_ss3_always);
  reg::store(adc0::ssmux3, 0);  // AIN0
  reg::store(adc0::ssctl3, ssctl3_end0_ie0);
  reg::set_bits(adc0::actss, ss3);
}

std::uint16_t ADC0_Read() {
  reg::store(adc0::pssi, ss3);
  reg::wait_until_set(adc0::ris, ss3);
  const auto count = static_cast<std::uint16_t>(reg::read(adc0::ssfifo3) & result_mask);
  // ADCISC is write-1-to-clear: stored, so no other flag is touched.
  reg::store(adc0::isc, ss3);
  return count;
}
