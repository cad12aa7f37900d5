// The clock tree of system control: which system clock each RCC/RCC2 setup
// gives, the PLL's lock and its interrupt, the gates of the new and legacy
// registers, and registers the board does not model.
#include <algorithm>
#include <ostream>
#include <string>

#include "device_fixture.h"

namespace models_test {
namespace {

using vboard::ClockState;
using vboard::Module;
using vboard::period_of;
using vboard::SystemControl;

constexpr std::uint32_t XTAL_16MHZ = 0x15U << 6;
constexpr std::uint32_t OSCSRC_PIOSC = 1U << 4, OSCSRC_PIOSC_4 = 2U << 4;
constexpr std::uint32_t BYPASS = 1U << 11, PWRDN = 1U << 13, USESYSDIV = 1U << 22;
constexpr std::uint32_t sysdiv(std::uint32_t n) { return n << 23; }
constexpr std::uint32_t USERCC2 = 1U << 31, DIV400 = 1U << 30, SYSDIV2LSB = 1U << 22;
constexpr std::uint32_t BYPASS2 = 1U << 11, PWRDN2 = 1U << 13, OSCSRC2_PIOSC = 1U << 4;
constexpr std::uint32_t sysdiv2(std::uint32_t n) { return n << 23; }
constexpr std::uint32_t RCC_reset = 0x078E'3AD1, RCC2_reset = 0x07C0'6810;
constexpr std::uint32_t RCC_reserved = 1U << 12;  // reads 1, as at reset
constexpr Ticks pll_period = period_of(400'000'000);
constexpr Ticks osc_period = period_of(16'000'000);

struct ClockCase {
  const char* name;
  std::uint32_t rcc;  // the final values; a PLL setup is first written with its BYPASS set
  std::uint32_t rcc2;
  bool pll;
  std::uint64_t hz;
  Ticks period;
};
void PrintTo(const ClockCase& c, std::ostream* out) { *out << c.name; }

class ClockTreeTest : public DeviceTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockTreeTest, GivesTheSystemClockOfItsSetup) {
  const auto& c = GetParam();
  std::vector<Ticks> changes;
  sysctl.on_system_clock_change([&](Ticks t) { changes.push_back(t); });
  at(1000 * osc_period);
  if (c.pll) {
    // As the data sheet's sequence: bypass, power and configure, wait for the lock, then use the PLL.
    write(RCC2, c.rcc2 | ((c.rcc2 & USERCC2) != 0 ? BYPASS2 : 0));
    write(RCC, c.rcc | BYPASS);
    const Ticks configured = now;
    EXPECT_EQ(read(RIS) & PLLLRIS, 0U);
    at(configured + SystemControl::pll_lock_time - 1);
    EXPECT_EQ(read(RIS) & PLLLRIS, 0U);
    EXPECT_EQ(read(PLLSTAT), 0U);
    at(configured + SystemControl::pll_lock_time);
    EXPECT_EQ(read(RIS) & PLLLRIS, PLLLRIS);
    EXPECT_EQ(read(PLLSTAT), 1U);
    EXPECT_LE(sysctl.system_hz(), 16'000'000U) << "still bypassed";
  }
  write(RCC2, c.rcc2);
  write(RCC, c.rcc);
  EXPECT_EQ(sysctl.system_hz(), c.hz);
  EXPECT_EQ(sysctl.system_period(), c.period);
  EXPECT_EQ(read(RCC), c.rcc | RCC_reserved);
  EXPECT_EQ(read(RCC2), c.rcc2);
  if (c.hz != 16'000'000) {
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), now);
  }
  if (!c.pll) {
    after(10 * SystemControl::pll_lock_time);
    EXPECT_EQ(read(PLLSTAT), 0U) << "the PLL stays powered down";
    EXPECT_EQ(sysctl.system_hz(), c.hz);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, ClockTreeTest,
    ::testing::Values(
        ClockCase{"Reset", RCC_reset, RCC2_reset, false, 16'000'000, osc_period},
        // 400 MHz / ((SYSDIV2 << 1 | SYSDIV2LSB) + 1) = 400 / 5.
        ClockCase{"Pll80MHzThroughRcc2Div400", XTAL_16MHZ, USERCC2 | DIV400 | sysdiv2(2), true, 80'000'000,
                  5 * pll_period},
        ClockCase{"Pll40MHzWithSysdiv2Lsb", XTAL_16MHZ, USERCC2 | DIV400 | sysdiv2(4) | SYSDIV2LSB, true, 40'000'000,
                  10 * pll_period},
        ClockCase{"Pll80MHzFromThePiosc", XTAL_16MHZ, USERCC2 | DIV400 | sysdiv2(2) | OSCSRC2_PIOSC, true, 80'000'000,
                  5 * pll_period},
        // 200 MHz / (SYSDIV + 1) through RCC alone.
        ClockCase{"Pll50MHzThroughRcc", XTAL_16MHZ | USESYSDIV | sysdiv(3), RCC2_reset, true, 50'000'000,
                  8 * pll_period},
        ClockCase{"Pll66MHzThroughRcc2Without400", XTAL_16MHZ, USERCC2 | sysdiv2(2), true, 66'666'667, 6 * pll_period},
        ClockCase{"BypassedMoscDivided", XTAL_16MHZ | BYPASS | PWRDN | USESYSDIV | sysdiv(3), RCC2_reset, false,
                  4'000'000, 4 * osc_period},
        ClockCase{"BypassedPioscOver4", BYPASS | PWRDN | OSCSRC_PIOSC_4, RCC2_reset, false, 4'000'000, 4 * osc_period},
        ClockCase{"BypassedRcc2DividesBySysdiv2", XTAL_16MHZ | USESYSDIV,
                  USERCC2 | DIV400 | BYPASS2 | PWRDN2 | sysdiv2(2), false, 5'333'333, 3 * osc_period},
        // BYPASS clear with the PLL powered down: it never locks, the oscillator stays.
        ClockCase{"PwrdnKeepsTheOscillator", XTAL_16MHZ | PWRDN, RCC2_reset, false, 16'000'000, osc_period}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceTest, PllLockRaisesTheSystemControlInterruptUntilMiscClearsIt) {
  write(IMC, PLLLRIS);
  write(RCC, XTAL_16MHZ | BYPASS);
  at(SystemControl::pll_lock_time - 1);
  EXPECT_FALSE(nvic.levels[28]);
  at(SystemControl::pll_lock_time);
  EXPECT_TRUE(nvic.levels[28]);
  EXPECT_EQ(read(MISC), PLLLRIS);
  write(MISC, PLLLRIS);
  EXPECT_EQ(read(RIS) & PLLLRIS, 0U);
  EXPECT_FALSE(nvic.levels[28]);
  EXPECT_EQ(read(PLLSTAT), 1U) << "the PLL stays locked";
}

TEST_F(DeviceTest, BypassClearedBeforeTheLockSwitchesToThePllAtTheLock) {
  std::vector<Ticks> changes;
  sysctl.on_system_clock_change([&](Ticks t) { changes.push_back(t); });
  write(RCC2, USERCC2 | DIV400 | sysdiv2(2));
  write(RCC, XTAL_16MHZ);
  EXPECT_EQ(sysctl.system_hz(), 16'000'000U);
  at(SystemControl::pll_lock_time);
  EXPECT_EQ(sysctl.system_hz(), 80'000'000U);
  EXPECT_EQ(changes, std::vector<Ticks>{SystemControl::pll_lock_time});
  const auto& notices = sysctl.notices();
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                          [](const auto& n) { return n.text.find("BYPASS cleared") != std::string::npos; }));
}

TEST_F(DeviceTest, AnXtalChangeRelocksThePllOnTheOscillatorMeanwhile) {
  write(RCC2, USERCC2 | DIV400 | sysdiv2(2));
  write(RCC, XTAL_16MHZ);
  at(SystemControl::pll_lock_time);
  ASSERT_EQ(sysctl.system_hz(), 80'000'000U);
  write(MISC, PLLLRIS);
  // A dividers-only change keeps the lock.
  write(RCC2, USERCC2 | DIV400 | sysdiv2(4) | SYSDIV2LSB);
  EXPECT_EQ(read(PLLSTAT), 1U);
  EXPECT_EQ(sysctl.system_hz(), 40'000'000U);
  // A new XTAL (8 MHz, wrong for the 16 MHz crystal) relocks, and the PLL runs at twice its rate.
  const Ticks changed = now;
  write(RCC, 0x0EU << 6);
  EXPECT_EQ(read(PLLSTAT), 0U);
  EXPECT_EQ(sysctl.system_hz(), 16'000'000U);
  at(changed + SystemControl::pll_lock_time);
  EXPECT_EQ(read(RIS) & PLLLRIS, PLLLRIS);
  EXPECT_EQ(sysctl.system_hz(), 80'000'000U);
  const auto& notices = sysctl.notices();
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const auto& n) {
    return n.text.find("XTAL declares a 8 MHz crystal") != std::string::npos;
  }));
}

// ---------------------------------------------------------------------------
// Gates.

struct LegacyCase {
  const char* name;
  std::uint32_t legacy;
  std::uint32_t value;
  std::uint32_t gating;
  std::uint32_t bits;
  Module module;
};
void PrintTo(const LegacyCase& c, std::ostream* out) { *out << c.name; }

class LegacyGateTest : public DeviceTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyGateTest, WritesTheMatchingBitsOfTheNewRegister) {
  const auto& c = GetParam();
  write(c.legacy, c.value);
  EXPECT_EQ(read(c.gating), c.bits);
  EXPECT_EQ(sysctl.clock_state(c.module, now), ClockState::settling);
  after(SystemControl::ready_delay);
  EXPECT_EQ(sysctl.clock_state(c.module, now), ClockState::ready);
  write(c.legacy, 0);
  EXPECT_EQ(read(c.gating), 0U);
  EXPECT_EQ(sysctl.clock_state(c.module, now), ClockState::off);
}

INSTANTIATE_TEST_SUITE_P(Registers, LegacyGateTest,
                         ::testing::Values(LegacyCase{"Rcgc0Adc1", RCGC0, 0x0002'0040, RCGCADC, 0x2, Module::adc1},
                                           LegacyCase{"Rcgc1Uart2", RCGC1, 0x0000'0004, RCGCUART, 0x4, Module::uart2},
                                           LegacyCase{"Rcgc1Timer3", RCGC1, 0x0008'0000, RCGCTIMER, 0x8,
                                                      Module::timer3},
                                           LegacyCase{"Rcgc2PortC", RCGC2, 0x0000'0004, RCGCGPIO, 0x4, Module::gpio_c}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DeviceTest, TheReadyGapIsThreeClocksOfTheSystemClockAtTheEnable) {
  write(RCC2, USERCC2 | DIV400 | sysdiv2(2));
  write(RCC, XTAL_16MHZ);
  at(SystemControl::pll_lock_time);
  ASSERT_EQ(sysctl.system_hz(), 80'000'000U);
  write(RCGCTIMER, 0x20);
  const Ticks enabled = now;
  at(enabled + 3 * period_of(80'000'000) - 1);
  EXPECT_EQ(read(PRTIMER), 0U);
  EXPECT_EQ(scheduler.next(), enabled + 3 * period_of(80'000'000)) << "a poll of PRTIMER has an event to skip to";
  at(enabled + 3 * period_of(80'000'000));
  EXPECT_EQ(read(PRTIMER), 0x20U);
  EXPECT_EQ(sysctl.clock_state(Module::timer5, now), ClockState::ready);
}

TEST_F(DeviceTest, RegistersNotModelledAreUnknownButNamedAndUnmodelledModulesReported) {
  for (const auto& [address, name] : {std::pair{sysctl_base + 0x000, "DID0"},
                                      {sysctl_base + 0x040, "SRCR0"},
                                      {sysctl_base + 0x708, "SCGCGPIO"},
                                      {sysctl_base + 0x65C, "RCGCWTIMER"}}) {
    SCOPED_TRACE(name);
    for (const auto& a : {bus.read(address, now), bus.write(address, 1, now)}) {
      EXPECT_EQ(a.result, Access::Result::unknown_register);
      EXPECT_EQ(a.register_name, name);
    }
  }
  write(RCGC2, 0x2000);  // the uDMA
  write(RCGC2, 0x2000);
  ASSERT_EQ(sysctl.notices().size(), 1U);
  EXPECT_NE(sysctl.notices()[0].text.find("RCGC2 enables the uDMA"), std::string::npos);
}

TEST_F(DeviceTest, GpiohbctlSelectsTheAhbPorts) {
  EXPECT_EQ(read(GPIOHBCTL), 0x7E00U);
  EXPECT_EQ(sysctl.gpio_ahb_ports(), 0U);
  write(GPIOHBCTL, 0x7E21);
  EXPECT_EQ(sysctl.gpio_ahb_ports(), 0x21U);
}

}  // namespace
}  // namespace models_test
