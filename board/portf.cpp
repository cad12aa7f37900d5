// PF1 (the evaluation board's red LED) as a digital output held low.
#include "board.h"
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

namespace {

constexpr std::uint32_t pf1 = 0x02;

}  // namespace

void PortF_Init() {
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x20);
  reg::set_bits(gpio_f::dir, pf1);
  reg::set_bits(gpio_f::den, pf1);
  reg::clear_bits(gpio_f::data, pf1);
}

void PortF_ClearPF1() {
  // Read-modify-write through the all-pins data address: the other seven
  // pins are written back at the levels just read.
  reg::clear_bits(gpio_f::data, pf1);
}
