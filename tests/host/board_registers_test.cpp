// The board code against a recording register file: each routine as the
// exact ordered list of accesses it makes. A set is a read and a write of
// old | bits, a clear a read and a write of old & ~bits, a store one write.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "fake_register_file.h"
#include "registers.h"

namespace {

using fake::read;
using fake::write;
using Trace = std::vector<fake::Access>;

class BoardRegisters : public ::testing::Test {
 protected:
  fake::FakeRegisterFile registers;
};

TEST_F(BoardRegisters, Uart0InitEnablesClocksWaitsUntilReadyAndConfigures8N1At9600) {
  registers.preset(gpio_a::den, 0xF0);  // stores must not keep these bits
  UART0_Init();
  const Trace expected{
      read(sysctl::rcgcuart, 0x00), write(sysctl::rcgcuart, 0x01),
      read(sysctl::pruart, 0x00), read(sysctl::pruart, 0x01),  // polled until ready
      read(sysctl::rcgc2, 0x00), write(sysctl::rcgc2, 0x01),
      read(sysctl::prgpio, 0x00), read(sysctl::prgpio, 0x01),
      write(gpio_a::lock, 0x4C4F434B),
      write(gpio_a::cr, 0x03),
      write(gpio_a::den, 0x03),
      write(gpio_a::afsel, 0x03),
      write(gpio_a::pctl, 0x11),
      read(uart0::ctl, 0x300), write(uart0::ctl, 0x300),  // UARTEN off while configuring
      write(uart0::ibrd, 104),
      write(uart0::fbrd, 17),
      write(uart0::lcrh, 0x60),  // after the divisor, which it latches
      write(uart0::cc, 0),
      write(uart0::ctl, 0x301),
  };
  EXPECT_EQ(registers.trace(), expected);
}

TEST_F(BoardRegisters, Adc0InitRoutesPe3AndStartsSequencer3OnTheAlwaysTrigger) {
  // Other bits already set must survive every set and clear.
  registers.preset(sysctl::rcgcgpio, 0x21);
  registers.preset(sysctl::prgpio, 0x21);
  registers.preset(gpio_e::afsel, 0x10);
  registers.preset(gpio_e::den, 0xFF);
  registers.preset(gpio_e::amsel, 0x01);
  registers.preset(adc0::actss, 0x0F);
  registers.preset(adc0::emux, 0x0123);
  registers.preset(adc0::ssmux3, 0x5);
  ADC0_Init();
  const Trace expected{
      read(sysctl::rcgcadc, 0x00), write(sysctl::rcgcadc, 0x01),
      read(sysctl::pradc, 0x00), read(sysctl::pradc, 0x01),
      read(sysctl::rcgcgpio, 0x21), write(sysctl::rcgcgpio, 0x31),
      read(sysctl::prgpio, 0x21), read(sysctl::prgpio, 0x31),
      read(gpio_e::afsel, 0x10), write(gpio_e::afsel, 0x18),
      read(gpio_e::den, 0xFF), write(gpio_e::den, 0xF7),
      read(gpio_e::amsel, 0x01), write(gpio_e::amsel, 0x09),
      read(adc0::actss, 0x0F), write(adc0::actss, 0x07),
      read(adc0::emux, 0x0123), write(adc0::emux, 0xF123),
      write(adc0::ssmux3, 0),
      write(adc0::ssctl3, 0x06),
      read(adc0::actss, 0x07), write(adc0::actss, 0x0F),
  };
  EXPECT_EQ(registers.trace(), expected);
}

TEST_F(BoardRegisters, PortFInitMakesPf1ALowOutputAndLeavesTheOtherPinsAlone) {
  registers.preset(gpio_f::dir, 0x0C);
  registers.preset(gpio_f::den, 0x0C);
  registers.preset(gpio_f::data, 0x0E);
  PortF_Init();
  const Trace expected{
      read(sysctl::rcgcgpio, 0x00), write(sysctl::rcgcgpio, 0x20),
      read(sysctl::prgpio, 0x00), read(sysctl::prgpio, 0x20),
      read(gpio_f::dir, 0x0C), write(gpio_f::dir, 0x0E),
      read(gpio_f::den, 0x0C), write(gpio_f::den, 0x0E),
      read(gpio_f::data, 0x0E), write(gpio_f::data, 0x0C),
  };
  EXPECT_EQ(registers.trace(), expected);
}

TEST_F(BoardRegisters, PortFClearPf1KeepsTheLevelsOfTheOtherSevenPins) {
  for (const std::uint32_t levels : {0xFFu, 0xFDu, 0x02u, 0x00u}) {
    registers.preset(gpio_f::data, levels);
    registers.clear_trace();
    PortF_ClearPF1();
    const Trace expected{read(gpio_f::data, levels), write(gpio_f::data, levels & ~0x02u)};
    EXPECT_EQ(registers.trace(), expected) << "levels 0x" << std::hex << levels;
    EXPECT_EQ(registers.value(gpio_f::data), levels & ~0x02u);
  }
}

TEST_F(BoardRegisters, Uart0WriteStoresTheByteThenReturnsOnlyOnceBusyHasFallen) {
  UART0_Write(0xA5);
  const Trace expected{
      write(uart0::dr, 0xA5),
      read(uart0::fr, 0x98),  // BUSY still up: keep waiting
      read(uart0::fr, 0x90),
  };
  EXPECT_EQ(registers.trace(), expected);
}

struct FifoCase {
  const char* name;
  std::uint32_t fifo_word;
  std::uint16_t count;
};

void PrintTo(const FifoCase& c, std::ostream* out) { *out << c.name; }

class Adc0Read : public BoardRegisters, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(Adc0Read, WaitsForTheFlagReadsTwelveBitsThenClearsTheFlagOnce) {
  registers.queue_adc_result(GetParam().fifo_word);
  EXPECT_EQ(ADC0_Read(), GetParam().count);
  const Trace expected{
      write(adc0::pssi, 0x08),
      read(adc0::ris, 0x00),
      read(adc0::ris, 0x08),  // the flag has been seen before the result is read
      read(adc0::ssfifo3, GetParam().fifo_word),
      write(adc0::isc, 0x08),  // a store: ADCISC is write-1-to-clear
  };
  EXPECT_EQ(registers.trace(), expected);
  EXPECT_EQ(registers.value(adc0::ris) & 0x08, 0u);
}

INSTANTIATE_TEST_SUITE_P(UpperBitsNeverReachTheResult, Adc0Read,
                         ::testing::Values(FifoCase{"Zero", 0x0000'0000, 0}, FifoCase{"MidScale", 0x0000'0ABC, 0xABC},
                                           FifoCase{"FullScale", 0x0000'0FFF, 4095},
                                           FifoCase{"Bit12Only", 0x0000'1000, 0},
                                           FifoCase{"UpperBitsSetBit11Clear", 0xFFFF'F7FF, 0x7FF},
                                           FifoCase{"AllBitsSet", 0xFFFF'FFFF, 4095}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BoardRegisters, Adc0ReadWaitsAgainForTheNextConversion) {
  registers.queue_adc_result(1);
  registers.queue_adc_result(2);
  EXPECT_EQ(ADC0_Read(), 1);
  registers.clear_trace();
  EXPECT_EQ(ADC0_Read(), 2);
  ASSERT_GE(registers.trace().size(), 3u);
  EXPECT_EQ(registers.trace()[1], read(adc0::ris, 0x00)) << "the flag must be clear again after a read";
}

}  // namespace
