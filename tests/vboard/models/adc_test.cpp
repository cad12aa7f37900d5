// ADC0 and ADC1: sequencer 3's conversion timing under the processor and
// always triggers, the completion flag, the one-deep FIFO with its overflow
// and underflow, the input asked for exactly one count per result read;
// the ADC clock ADCCC selects; every sequencer's steps and FIFO, priorities,
// the timer and GPIO triggers, the temperature sensor, the channels and the
// interrupt lines.
#include <array>
#include <string>
#include <vector>

#include "analog_inputs.h"

#include "board_fixture.h"

namespace models_test {
namespace {

constexpr std::uint32_t ss3 = 0x08;

class AdcTest : public BoardTest {
 protected:
  void SetUp() override {
    enable_clocks();
    route_pe3();
  }

  void route_pe3() {
    write(port_e + GPIOAFSEL, 0x08);
    write(port_e + GPIODEN, 0x00);
    write(port_e + GPIOAMSEL, 0x08);
  }

  // Sequencer 3, one step of AIN0 that ends the sequence and flags.
  void configure(std::uint32_t emux) {
    write(ADCACTSS, 0);
    write(ADCEMUX, emux);
    write(ADCSSMUX3, 0);
    write(ADCSSCTL3, 0x06);
  }
  void start_always() {
    configure(0xF000);
    write(ADCACTSS, ss3);
  }

  bool complete() { return (read(ADCRIS) & ss3) != 0; }
};

TEST_F(AdcTest, AlwaysTriggerCompletesSixteenTicksAfterTheEnable) {
  input.counts = {1234};
  at(100_clk);
  start_always();
  EXPECT_EQ(board.next_event(), 116_clk);
  at(115_clk);
  EXPECT_FALSE(complete());
  EXPECT_EQ(read(ADCSSFSTAT3), 0x100U);
  at(116_clk);
  EXPECT_TRUE(complete());
  EXPECT_EQ(read(ADCSSFSTAT3), 0x1000U);
  at(120_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 1234U);
  EXPECT_EQ(input.asked_at, (std::vector<Ticks>{116_clk})) << "asked on the read, for the conversion's time";
  EXPECT_EQ(board.adc0().last_count(), 1234);
}

TEST_F(AdcTest, InterruptStatusClearsTheRawFlag) {
  input.counts = {1};
  start_always();
  after(16_clk);
  EXPECT_EQ(read(ADCISC), 0U) << "ADCISC shows only what ADCIM lets through";
  write(ADCIM, ss3);
  EXPECT_EQ(read(ADCISC), ss3);
  write(ADCISC, ss3);
  EXPECT_FALSE(complete());
  EXPECT_EQ(read(ADCISC), 0U);
}

TEST_F(AdcTest, ResultIsTheTwelveBitCountUnmasked) {
  input.counts = {4095, 0, 2048, 5000};
  start_always();
  for (const std::uint32_t expected : {4095U, 0U, 2048U, 4095U /* saturated */}) {
    after(16_clk);
    EXPECT_EQ(read(ADCSSFIFO3), expected);
  }
}

TEST_F(AdcTest, InputIsAskedOncePerResultRead) {
  input.counts = {10, 20, 30};
  start_always();
  after(50_clk);  // one result in the FIFO, the next conversion overflowed
  EXPECT_EQ(read(ADCSSFIFO3), 10U);
  EXPECT_EQ(read(ADCSSFIFO3), 10U) << "empty: the last result again";
  EXPECT_EQ(read(ADCUSTAT), ss3) << "underflow";
  after(15_clk);
  EXPECT_EQ(read(ADCSSFSTAT3), 0x100U);
  after(1_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 20U);
  EXPECT_EQ(input.asked_at.size(), 2U);
  write(ADCUSTAT, ss3);
  EXPECT_EQ(read(ADCUSTAT), 0U);
}

TEST_F(AdcTest, ExhaustedInputReadsZeroAndEndsTheRun) {
  input.counts = {7};
  start_always();
  after(16_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 7U);
  EXPECT_FALSE(board.adc0().input_exhausted());
  after(16_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 0U);
  EXPECT_TRUE(board.adc0().input_exhausted());
}

TEST_F(AdcTest, OverflowStopsConversionsUntilTheFifoIsRead) {
  input.counts = {1, 2};
  at(100_clk);
  start_always();
  at(132_clk);  // the second conversion finds the FIFO full
  EXPECT_EQ(read(ADCOSTAT), ss3);
  EXPECT_EQ(board.next_event(), vboard::never) << "no event while the FIFO stays full";
  at(1'000'000_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 1U);
  EXPECT_EQ(board.next_event(), 1'000'016_clk);
  write(ADCOSTAT, ss3);
  EXPECT_EQ(read(ADCOSTAT), 0U);
  at(1'000'016_clk);
  EXPECT_EQ(read(ADCSSFIFO3), 2U);
  EXPECT_EQ(input.asked_at, (std::vector<Ticks>{116_clk, 1'000'016_clk}));
}

TEST_F(AdcTest, ProcessorTriggerConvertsOncePerPssiWrite) {
  input.counts = {5, 6};
  configure(0x0000);
  write(ADCACTSS, ss3);
  after(1000_clk);
  EXPECT_FALSE(complete());
  EXPECT_EQ(board.next_event(), vboard::never);
  write(ADCPSSI, ss3);
  after(15_clk);
  EXPECT_FALSE(complete());
  after(1_clk);
  EXPECT_TRUE(complete());
  EXPECT_EQ(board.next_event(), vboard::never) << "one conversion only";
  EXPECT_EQ(read(ADCSSFIFO3), 5U);
  write(ADCISC, ss3);
  after(1000_clk);
  EXPECT_FALSE(complete());
}

TEST_F(AdcTest, PssiIgnoredWhileTheSequencerIsDisabled) {
  configure(0x0000);
  write(ADCPSSI, ss3);
  EXPECT_EQ(board.next_event(), vboard::never);
}

TEST_F(AdcTest, HardwareAveragingLengthensTheConversion) {
  write(0x4003'8030, 2);  // ADCSAC: 4 samples averaged
  write(0x4003'8FC4, 3);  // ADCPC: 250 ksps
  at(10_clk);
  start_always();
  EXPECT_EQ(board.next_event(), 10_clk + 4 * 64_clk);
}

// The ADC clock: ADCCC CS 0 is the PLL ÷ 25 (16 MHz) while the system clock
// runs from the PLL and the system clock itself with the PLL bypassed; CS 1
// is the PIOSC. A sample takes 16 of its clocks at 1 Msps.
constexpr std::uint32_t XTAL_16MHZ = 0x15U << 6, OSCSRC_PIOSC_4 = 2U << 4;
constexpr std::uint32_t BYPASS = 1U << 11, PWRDN = 1U << 13, USESYSDIV = 1U << 22;
constexpr std::uint32_t USERCC2 = 1U << 31, DIV400 = 1U << 30, USBPWRDN = 1U << 14;
constexpr std::uint32_t RCC_reset = 0x078E'3AD1, RCC2_reset = 0x07C0'6810;
constexpr std::uint32_t ADCPC = 0x4003'8FC4, ADCCC = 0x4003'8FC8;

struct AdcClockCase {
  const char* name;
  std::uint32_t rcc, rcc2;
  bool pll;  // wait for the lock with BYPASS2 set, then clear it
  std::uint32_t adccc, adcpc;
  Ticks conversion;
  const char* notice;  // the converter's first notice, or nullptr for none
};
void PrintTo(const AdcClockCase& c, std::ostream* os) { *os << c.name; }

class AdcClockTest : public AdcTest, public ::testing::WithParamInterface<AdcClockCase> {};

TEST_P(AdcClockTest, AConversionTakesSixteenClocksOfTheAdcClock) {
  const auto& c = GetParam();
  if (c.pll) {
    write(RCC2, c.rcc2 | BYPASS);
    write(RCC, c.rcc);
    after(vboard::SystemControl::pll_lock_time);
    ASSERT_EQ(read(PLLSTAT), 1U);
  }
  write(RCC2, c.rcc2);
  write(RCC, c.rcc);
  write(ADCCC, c.adccc);
  write(ADCPC, c.adcpc);
  configure(0x0000);
  write(ADCACTSS, ss3);
  at(now + 1000_clk);
  const Ticks t0 = now;
  write(ADCPSSI, ss3);
  at(t0 + c.conversion - 1);
  EXPECT_FALSE(complete());
  at(t0 + c.conversion);
  EXPECT_TRUE(complete());
  const auto& notices = board.adc0().notices();
  if (c.notice == nullptr) {
    EXPECT_TRUE(notices.empty()) << notices.front().text;
  } else {
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].text, c.notice);
  }
}

constexpr std::uint32_t pll_80mhz = USERCC2 | DIV400 | USBPWRDN | 2U << 23;  // 400 MHz / 5
constexpr std::uint32_t piosc_4mhz = BYPASS | PWRDN | OSCSRC_PIOSC_4;
INSTANTIATE_TEST_SUITE_P(
    Clocks, AdcClockTest,
    ::testing::Values(
        AdcClockCase{"ResetPioscAsTheSystemClock", RCC_reset, RCC2_reset, false, 0, 7, 16_clk, nullptr},
        AdcClockCase{"PllOver25", XTAL_16MHZ, pll_80mhz, true, 0, 7, 16_clk, nullptr},
        AdcClockCase{"BypassedPioscOver4", piosc_4mhz, RCC2_reset, false, 0, 7, 64_clk,
                     "ADC0: converting with a 4 MHz ADC clock; ADCPC's rates assume 16 MHz, a sample takes 16 of "
                     "its clocks at 1 Msps"},
        AdcClockCase{"BypassedMoscOver2", XTAL_16MHZ | BYPASS | PWRDN | USESYSDIV | 1U << 23, RCC2_reset, false, 0,
                     7, 32_clk,
                     "ADC0: converting with a 8 MHz ADC clock; ADCPC's rates assume 16 MHz, a sample takes 16 of "
                     "its clocks at 1 Msps"},
        AdcClockCase{"BypassedAt125ksps", piosc_4mhz, RCC2_reset, false, 0, 1, 8 * 64_clk,
                     "ADC0: converting with a 4 MHz ADC clock; ADCPC's rates assume 16 MHz, a sample takes 16 of "
                     "its clocks at 1 Msps"},
        AdcClockCase{"PioscWhileTheSystemClockIsSlow", piosc_4mhz, RCC2_reset, false, 1, 7, 16_clk, nullptr},
        AdcClockCase{"PioscWithThePll", XTAL_16MHZ, pll_80mhz, true, 1, 7, 16_clk, nullptr},
        AdcClockCase{"ReservedCsIsCs0", piosc_4mhz, RCC2_reset, false, 2, 7, 64_clk,
                     "ADC0: ADCCC CS 0x2 is reserved; the ADC clock stays CS 0's (the PLL ÷ 25, or the system "
                     "clock with the PLL bypassed)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct RoutingCase {
  const char* name;
  bool pe3_analog;
  std::uint32_t ssmux3;
  std::uint32_t ssctl3;
  const char* notice;
};

void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class AdcRoutingTest : public AdcTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(AdcRoutingTest, UnroutedInputReadsZeroWithOneNotice) {
  const auto& c = GetParam();
  input.counts = {999, 999};
  if (!c.pe3_analog) write(port_e + GPIOAMSEL, 0);
  configure(0xF000);
  write(ADCSSMUX3, c.ssmux3);
  write(ADCSSCTL3, c.ssctl3);
  write(ADCACTSS, ss3);
  for (int i = 0; i < 2; ++i) {
    after(16_clk);
    EXPECT_EQ(read(ADCSSFIFO3), 0U);
  }
  EXPECT_TRUE(input.asked_at.empty()) << "nothing reaches the converter from the input";
  ASSERT_EQ(board.adc0().notices().size(), 1U);
  EXPECT_EQ(board.adc0().notices()[0].text, c.notice);
  EXPECT_EQ(board.adc0().notices()[0].time, 19_clk);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AdcRoutingTest,
    ::testing::Values(
        RoutingCase{"Pe3Digital", false, 0, 0x06, "ADC0: AIN0 converted while PE3 is not an analog input"},
        RoutingCase{"Pe2Digital", true, 1, 0x06, "ADC0: AIN1 converted while PE2 is not an analog input"},
        RoutingCase{"NoSuchChannel", true, 12, 0x06, "ADC0: a step selects AIN12, which this part lacks: it reads 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The firmware's ADC0_Init and ADC0_Read, register for register, with a
// line's worth of UART time between reads.
TEST_F(BoardTest, FirmwareSequenceReadsEveryCountInOrder) {
  input.counts = {0, 4095, 17, 2500};
  std::vector<std::uint16_t> reported;
  board.adc0().on_result_read = [&](unsigned, std::uint16_t count, Ticks) { reported.push_back(count); };

  write(RCGCADC, 0x01);
  while ((read(PRADC) & 1) == 0) after(1_clk);
  write(RCGCGPIO, 0x10);
  while ((read(PRGPIO) & 0x10) == 0) after(1_clk);
  write(port_e + GPIOAFSEL, read(port_e + GPIOAFSEL) | 0x08);
  write(port_e + GPIODEN, read(port_e + GPIODEN) & ~0x08U);
  write(port_e + GPIOAMSEL, read(port_e + GPIOAMSEL) | 0x08);
  write(ADCACTSS, read(ADCACTSS) & ~0x08U);
  write(ADCEMUX, read(ADCEMUX) | 0xF000);
  write(ADCSSMUX3, 0);
  write(ADCSSCTL3, 0x06);
  write(ADCACTSS, read(ADCACTSS) | 0x08);

  std::vector<std::uint16_t> counts;
  while (!board.adc0().input_exhausted()) {
    write(ADCPSSI, 0x08);
    while ((read(ADCRIS) & 0x08) == 0) after(1_clk);
    counts.push_back(static_cast<std::uint16_t>(read(ADCSSFIFO3) & 0xFFF));
    write(ADCISC, 0x08);
    after(83'415_clk);
  }
  EXPECT_EQ(counts, (std::vector<std::uint16_t>{0, 4095, 17, 2500, 0}));
  EXPECT_EQ(reported, counts);
  EXPECT_TRUE(board.notices().empty());
}


constexpr std::uint32_t adc0_base = 0x4003'8000;
constexpr std::uint32_t adc1_base = 0x4003'9000;
constexpr std::uint32_t ADCSSPRI = 0x020;  // offsets
constexpr std::uint32_t ssmux(unsigned s) { return 0x040 + 0x20 * s; }
constexpr std::uint32_t ssctl(unsigned s) { return ssmux(s) + 0x4; }
constexpr std::uint32_t ssfifo(unsigned s) { return ssmux(s) + 0x8; }
constexpr std::uint32_t ssfstat(unsigned s) { return ssmux(s) + 0xC; }
constexpr Ticks conversion = 16_clk;  // 1 µs

class SequencerTest : public AdcTest {
 protected:
  // Sequencer `s` on trigger `em` converting AIN0 in `steps` steps, the last
  // with END and IE; enabled, its interrupt unmasked.
  void sequence(std::uint32_t base, unsigned s, std::uint32_t em, unsigned steps) {
    write(base + ssmux(s), 0);
    write(base + ssctl(s), 0x6U << (4 * (steps - 1)));
    write(base + 0x014, (read(base + 0x014) & ~(0xFU << (4 * s))) | em << (4 * s));
    write(base + 0x008, read(base + 0x008) | 1U << s);
    write(base + 0x000, read(base + 0x000) | 1U << s);
  }
};

class FifoDepthTest : public SequencerTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(FifoDepthTest, AFullSequenceFillsItsFifoThenOverflows) {
  const unsigned s = GetParam();
  const unsigned depth = std::array{8U, 4U, 4U, 1U}[s];
  input.counts = {10, 11, 12, 13, 14, 15, 16, 17};
  sequence(adc0_base, s, 0x0, depth);
  write(ADCPSSI, 1U << s);
  after(depth * conversion - 1_clk);
  EXPECT_EQ(read(ADCRIS), 0U) << "IE only on the last step";
  after(1_clk);
  EXPECT_EQ(read(ADCRIS), 1U << s);
  EXPECT_TRUE(interrupts.level[14 + s]);
  EXPECT_EQ(read(adc0_base + ssfstat(s)), 0x1000U) << "full, both pointers at 0";
  write(ADCPSSI, 1U << s);  // again: every result of it is lost
  after(depth * conversion);
  EXPECT_EQ(read(ADCOSTAT), 1U << s);
  for (unsigned i = 0; i < depth; ++i) EXPECT_EQ(read(adc0_base + ssfifo(s)), 10 + i);
  EXPECT_EQ(read(adc0_base + ssfstat(s)), 0x100U);
  EXPECT_EQ(read(ADCUSTAT), 0U);
  read(adc0_base + ssfifo(s));
  EXPECT_EQ(read(ADCUSTAT), 1U << s);
}

INSTANTIATE_TEST_SUITE_P(Sequencers, FifoDepthTest, ::testing::Range(0U, 4U));

TEST_F(SequencerTest, FifoPointersTrackWritesAndReads) {
  input.counts = {1, 2, 3};
  sequence(adc0_base, 1, 0x0, 3);
  write(ADCPSSI, 0x2);
  after(3 * conversion);
  EXPECT_EQ(read(adc0_base + ssfstat(1)), 0x30U) << "HPTR 3, TPTR 0";
  read(adc0_base + ssfifo(1));
  EXPECT_EQ(read(adc0_base + ssfstat(1)), 0x31U);
  write(ADCPSSI, 0x2);
  after(conversion);
  EXPECT_EQ(read(adc0_base + ssfstat(1)), 0x01U) << "HPTR wrapped to 0, TPTR 1, neither empty nor full";
}

TEST_F(SequencerTest, StepsRunUpToEndAndEachInterruptEnableFlags) {
  input.counts = {7, 8, 9};
  write(adc0_base + ssmux(0), 0);
  write(adc0_base + ssctl(0), 0x0000'0604);  // step 0 IE, step 1 none, step 2 END+IE; steps past 2 unused
  write(ADCACTSS, 0x1);
  write(ADCPSSI, 0x1);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x1U) << "step 0's IE";
  write(ADCISC, 0x1);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0U);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x1U);
  EXPECT_EQ(board.next_event(), vboard::never) << "END after step 2";
  EXPECT_EQ(read(adc0_base + ssfstat(0)), 0x30U);
}

TEST_F(SequencerTest, TheHigherPriorityOfTwoTriggeredSequencersGoesFirst) {
  input.counts = {1, 2};
  sequence(adc0_base, 1, 0x0, 1);
  sequence(adc0_base, 2, 0x0, 1);
  write(adc0_base + ADCSSPRI, 0x0213);  // SS3 0, SS1 1, SS2 2, SS0 3
  write(ADCPSSI, 0x6);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x2U);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x6U);
  write(ADCISC, 0x6);
  read(adc0_base + ssfifo(1));
  read(adc0_base + ssfifo(2));
  write(adc0_base + ADCSSPRI, 0x0132);  // SS3 0, SS2 1, SS0 2, SS1 3
  write(ADCPSSI, 0x6);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x4U);
  write(adc0_base + ADCSSPRI, 0x0123);
  EXPECT_TRUE(board.adc0().notices().empty());
  write(adc0_base + ADCSSPRI, 0x0000);
  ASSERT_EQ(board.adc0().notices().size(), 1U);
  EXPECT_NE(board.adc0().notices()[0].text.find("two sequencers one priority"), std::string::npos);
  // A tie: the lower-numbered sequencer goes first.
  after(conversion);  // SS1's, begun after SS2's
  EXPECT_EQ(read(ADCRIS), 0x6U);
  write(ADCISC, 0x6);
  write(ADCPSSI, 0x6);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x2U);
}

TEST_F(SequencerTest, TimerAndGpioTriggersStartOnlyTheSequencersThatSelectThem) {
  input.counts = {1, 2, 3, 4};
  sequence(adc0_base, 3, 0x5, 1);  // timer
  sequence(adc0_base, 2, 0x4, 1);  // GPIO
  sequence(adc1_base, 0, 0x4, 1);  // GPIO, on ADC1
  board.adc0().timer_trigger(now);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x8U);
  write(ADCISC, 0x8);

  // PB0 rising with its GPIOADCCTL bit set triggers both converters.
  write(port_b + GPIODEN, 0x01);
  write(port_b + GPIOIEV, 0x01);
  write(port_b + GPIOADCCTL, 0x01);
  board.port('B').drive(0, vboard::Gpio::Drive::high, now);
  after(conversion);
  EXPECT_EQ(read(ADCRIS), 0x4U);
  EXPECT_EQ(read(adc1_base + 0x004), 0x1U);
  EXPECT_EQ(interrupts.raised, (std::vector<unsigned>{17, 16, 48}));
  EXPECT_FALSE(interrupts.level[1]) << "GPIOIM clear: no port interrupt, the ADC trigger all the same";
  board.port('B').drive(0, vboard::Gpio::Drive::low, now);  // a falling edge triggers nothing
  EXPECT_EQ(board.next_event(), vboard::never);
}

TEST_F(SequencerTest, ProcessorTriggerDoesNotStartOtherTriggers) {
  sequence(adc0_base, 3, 0x5, 1);
  write(ADCPSSI, 0x8);
  EXPECT_EQ(board.next_event(), vboard::never);
}

TEST_F(SequencerTest, TemperatureSensorReadsTwentyFiveDegrees) {
  std::vector<unsigned> channels;
  board.adc0().on_result_read = [&](unsigned channel, std::uint16_t, Ticks) { channels.push_back(channel); };
  write(ADCSSCTL3, 0x0E);  // TS, IE, END
  write(ADCACTSS, 0x8);
  write(ADCPSSI, 0x8);
  after(conversion);
  const auto code = read(ADCSSFIFO3);
  EXPECT_EQ(code, 2027U);
  // The data sheet's formula: TEMP = 147.5 - 75 x 3.3 V x ADCCODE / 4096.
  EXPECT_NEAR(147.5 - 75.0 * 3.3 * code / 4096.0, 25.0, 0.05);
  EXPECT_TRUE(input.asked_at.empty());
  EXPECT_EQ(channels, (std::vector<unsigned>{vboard::Adc::temperature_channel}));
  EXPECT_TRUE(board.notices().empty());
}

TEST_F(BoardTest, EachChannelReadsItsOwnSourceThroughItsPin) {
  vboard::AnalogInputs inputs;
  inputs.set(0, vboard::make_analog_input("const:1.0"));
  inputs.set(9, vboard::make_analog_input("const:3.3"));
  vboard::Board two{inputs};
  Ticks t = 0;
  const auto w = [&](std::uint32_t address, std::uint32_t value) {
    EXPECT_EQ(two.bus().write(address, value, t).result, Access::Result::ok) << std::hex << address;
  };
  w(RCGCGPIO, 0x3F);
  w(RCGCADC, 0x3);
  two.advance(t = 3_clk);
  w(port_e + GPIOAFSEL, 0x3C);  // PE2 (AIN1), PE3 (AIN0), PE4 (AIN9), PE5 (AIN8)
  w(port_e + GPIOAMSEL, 0x3C);
  w(adc1_base + ssmux(1), 0x0819);  // AIN9, AIN1, AIN8, AIN0
  w(adc1_base + ssctl(1), 0x6000);
  w(adc1_base + 0x000, 0x2);
  w(adc1_base + 0x028, 0x2);
  two.advance(3_clk + 4 * conversion);
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 4; ++i) counts.push_back(two.bus().read(adc1_base + ssfifo(1), 3_clk + 4 * conversion).value);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{4095, 0, 0, 1241}));
  const auto notices = two.notices();
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].text, "ADC1: a step converts AIN1, which nothing drives here: it reads 0");
  EXPECT_EQ(notices[1].text, "ADC1: a step converts AIN8, which nothing drives here: it reads 0");
}


TEST_F(SequencerTest, ATimersAdcTriggerReachesBothConverters) {
  constexpr std::uint32_t timer1 = timer_base(1);
  input.counts = {1, 2};
  write(RCGCTIMER, 0x02);
  after(3_clk);
  sequence(adc0_base, 3, 0x5, 1);
  sequence(adc1_base, 2, 0x5, 1);
  write(timer1 + GPTMCFG, 0);      // 32-bit
  write(timer1 + GPTMTAMR, 0x1);   // one-shot
  write(timer1 + GPTMTAILR, 999);  // down to 0 in 999 clocks
  write(timer1 + GPTMCTL, 0x21);   // TAEN, TAOTE
  const Ticks started = now;
  at(started + 999_clk + conversion - 1_clk);
  EXPECT_EQ(read(ADCRIS), 0U);
  at(started + 999_clk + conversion);
  EXPECT_EQ(read(ADCRIS), 0x8U);
  EXPECT_EQ(read(adc1_base + 0x004), 0x4U);
}

}  // namespace
}  // namespace models_test
