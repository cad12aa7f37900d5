// Clock gating: a module is out of reach until three system clocks after
// its enable, and its peripheral-ready bit rises exactly then; the interrupt
// mask bits of IMC.
#include <ostream>
#include <string>

#include "board_fixture.h"

namespace models_test {
namespace {

using vboard::ClockState;
using vboard::Module;

struct GateCase {
  const char* name;
  std::uint32_t gating_register;
  // The same mask serves the gating register and the ready register, as a module has the same bit
  // position in both.
  std::uint32_t bit;
  std::uint32_t ready_register;
  Module module;
  std::uint32_t probe;  // a register of the module
};
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class ClockGatingTest : public BoardTest, public ::testing::WithParamInterface<GateCase> {};

// Follows one module from off through settling to ready and back to off, checking at each stage
// that the bus result, the ready bit and clock_state() agree.
TEST_P(ClockGatingTest, ModuleIsReachableThreeClocksAfterItsEnable) {
  const auto& c = GetParam();
  const auto& sysctl = board.system_control();
  // Starting away from time zero shows that the three clocks are counted from the enable and not
  // from the start of the board.
  at(1000_clk);
  EXPECT_EQ(access_read(c.probe).result, Access::Result::clock_off);
  EXPECT_EQ(board.bus().write(c.probe, 0, now).result, Access::Result::clock_off);

  write(c.gating_register, c.bit);
  const Ticks enabled_at = now;
  // The end of the gap is a scheduled event, so whoever advances the board by next_event() stops
  // exactly when the module becomes ready. Afterwards nothing remains queued.
  EXPECT_EQ(board.next_event(), enabled_at + 3_clk);
  // One clock before the end an access is still refused, but as settling instead of off, which
  // tells a missing delay from a missing enable.
  after(2_clk);
  EXPECT_EQ(access_read(c.probe).result, Access::Result::clock_settling);
  EXPECT_EQ(sysctl.clock_state(c.module, now), ClockState::settling);
  EXPECT_EQ(read(c.ready_register) & c.bit, 0U);

  after(1_clk);
  EXPECT_EQ(read(c.ready_register) & c.bit, c.bit);
  EXPECT_EQ(sysctl.clock_state(c.module, now), ClockState::ready);
  EXPECT_EQ(access_read(c.probe).result, Access::Result::ok);
  EXPECT_EQ(board.next_event(), vboard::never);

  // Switching off has no delay: the module and its ready bit are gone at the same instant.
  write(c.gating_register, 0);
  EXPECT_EQ(access_read(c.probe).result, Access::Result::clock_off);
  EXPECT_EQ(read(c.ready_register) & c.bit, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, ClockGatingTest,
    ::testing::Values(GateCase{"PortA", RCGCGPIO, 0x01, PRGPIO, Module::gpio_a, port_a + GPIODIR},
                      GateCase{"PortAThroughRcgc2", RCGC2, 0x01, PRGPIO, Module::gpio_a, port_a + GPIODIR},
                      GateCase{"PortE", RCGCGPIO, 0x10, PRGPIO, Module::gpio_e, port_e + GPIODIR},
                      GateCase{"PortF", RCGCGPIO, 0x20, PRGPIO, Module::gpio_f, port_f + GPIODIR},
                      GateCase{"Uart0", RCGCUART, 0x01, PRUART, Module::uart0, UARTCTL},
                      GateCase{"Adc0", RCGCADC, 0x01, PRADC, Module::adc0, ADCACTSS}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// RIS/IMC/MISC: each interrupt source's mask bit in IMC is writable, the
// reserved bits are not; with no brown-out on the board BOR0 and BOR1 never rise.
struct InterruptBitCase {
  const char* name;
  unsigned bit;
  bool defined;
};
void PrintTo(const InterruptBitCase& c, std::ostream* out) { *out << c.name; }

class SysctlInterruptBitTest : public BoardTest, public ::testing::WithParamInterface<InterruptBitCase> {};

TEST_P(SysctlInterruptBitTest, ImcTakesOnlyTheDefinedMasks) {
  const auto& c = GetParam();
  const std::uint32_t bit = 1U << c.bit;
  write(IMC, bit);
  EXPECT_EQ(read(IMC), c.defined ? bit : 0U);
  EXPECT_EQ(read(RIS) & bit, 0U);
  EXPECT_EQ(read(MISC) & bit, 0U);
  EXPECT_FALSE(interrupts.level[28]);
  write(IMC, 0);
  EXPECT_EQ(read(IMC), 0U);
}

INSTANTIATE_TEST_SUITE_P(Bits, SysctlInterruptBitTest,
                         ::testing::Values(InterruptBitCase{"Reserved0", 0, false}, InterruptBitCase{"Bor1", 1, true},
                                           InterruptBitCase{"Reserved2", 2, false}, InterruptBitCase{"Mof", 3, true},
                                           InterruptBitCase{"Plll", 6, true}, InterruptBitCase{"UsbPlll", 7, true},
                                           InterruptBitCase{"MoscPup", 8, true}, InterruptBitCase{"Reserved9", 9, false},
                                           InterruptBitCase{"Vdda", 10, true}, InterruptBitCase{"Bor0", 11, true},
                                           InterruptBitCase{"Reserved12", 12, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BoardTest, RewritingASetGateBitKeepsItsModuleReady) {
  // The firmware sets one port bit after another with read-modify-writes of
  // RCGCGPIO: a port already on must not fall back into its gap.
  write(RCGCGPIO, 0x01);
  after(3_clk);
  // 0x21 repeats port A's bit and adds port F's. Only a bit going from 0 to 1 starts a gap, so A
  // answers at once while F settles.
  write(RCGCGPIO, 0x21);
  EXPECT_EQ(access_read(port_a + GPIODIR).result, Access::Result::ok);
  EXPECT_EQ(access_read(port_f + GPIODIR).result, Access::Result::clock_settling);
  EXPECT_EQ(read(PRGPIO), 0x01U);
}

TEST_F(BoardTest, Rcgc2WritesTheRcgcgpioPortBitsButNotTheOtherWay) {
  write(RCGC2, 0x01);
  EXPECT_EQ(read(RCGCGPIO), 0x01U);
  write(RCGCGPIO, 0x21);
  // RCGC2 still reads as its own last store, 0x01, although port F has been enabled through
  // RCGCGPIO.
  EXPECT_EQ(read(RCGC2), 0x01U);
  after(3_clk);
  EXPECT_EQ(access_read(port_f + GPIODIR).result, Access::Result::ok);
  // Clearing through the legacy register clears the new one's bits too.
  write(RCGC2, 0x10);
  // The legacy store replaced the port bits as a whole: 0x21 became 0x10. A and F went off at
  // once, and E, newly set, starts its own gap.
  EXPECT_EQ(read(RCGCGPIO), 0x10U);
  EXPECT_EQ(access_read(port_f + GPIODIR).result, Access::Result::clock_off);
  EXPECT_EQ(access_read(port_a + GPIODIR).result, Access::Result::clock_off);
  EXPECT_EQ(access_read(port_e + GPIODIR).result, Access::Result::clock_settling);
}

TEST_F(BoardTest, ReadyRegistersIgnoreStores) {
  write(RCGCUART, 0x01);
  // No time passes after the enable, so the bit could read as one here only if the store had set
  // it.
  write(PRUART, 0x01);
  EXPECT_EQ(read(PRUART), 0U);
}

}  // namespace
}  // namespace models_test
