// ADC0 sequencer 3: conversion timing under both triggers, the completion
// flag, the one-deep FIFO with its overflow and underflow, and the input
// asked for exactly one count per result read.
#include <string>
#include <vector>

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

struct RoutingCase {
  const char* name;
  bool pe3_analog;
  std::uint32_t ssmux3;
  std::uint32_t ssctl3;
  const char* notice;
};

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
        RoutingCase{"OtherInput", true, 1, 0x06, "ADC0: sequencer 3 converts AIN1, which nothing drives here: it reads 0"},
        RoutingCase{"TemperatureSensor", true, 0, 0x0E,
                    "ADC0: the temperature sensor is not modelled: its conversions read 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The firmware's ADC0_Init and ADC0_Read, register for register, with a
// line's worth of UART time between reads.
TEST_F(BoardTest, FirmwareSequenceReadsEveryCountInOrder) {
  input.counts = {0, 4095, 17, 2500};
  std::vector<std::uint16_t> reported;
  board.adc0().on_result_read = [&](std::uint16_t count, Ticks) { reported.push_back(count); };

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

}  // namespace
}  // namespace models_test
