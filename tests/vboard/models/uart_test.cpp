// UART0: frame timing to the tick from the latched divisor and the frame
// format, BUSY as the firmware polls it, the one-byte holding register, and
// the receive path.
#include <string>
#include <vector>

#include "board_fixture.h"

namespace models_test {
namespace {

struct Frame {
  std::uint8_t byte;
  Ticks start;
  Ticks end;
  bool operator==(const Frame&) const = default;
};

class UartTest : public BoardTest {
 protected:
  std::vector<Frame> frames;

  void SetUp() override {
    enable_clocks();
    board.uart0().on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) { frames.push_back({byte, start, end}); };
  }

  // As the firmware does: disabled, divisor, LCRH (which latches it), enable.
  void configure(std::uint32_t ibrd, std::uint32_t fbrd, std::uint32_t lcrh, std::uint32_t ctl) {
    write(UARTCTL, 0);
    write(UARTIBRD, ibrd);
    write(UARTFBRD, fbrd);
    write(UARTLCRH, lcrh);
    write(UARTCTL, ctl);
  }
  void configure_9600_8n1() { configure(104, 17, 0x60, 0x301); }

  bool busy() { return (read(UARTFR) & FR_BUSY) != 0; }
};

struct FrameCase {
  const char* name;
  std::uint32_t ibrd, fbrd, lcrh, ctl;
  unsigned bits;
  Ticks length;  // from the start to the end of the last stop bit, rounded up to a clock
};

class FrameTimingTest : public UartTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTimingTest, BusyFallsExactlyWhenTheLastStopBitEnds) {
  const auto& c = GetParam();
  configure(c.ibrd, c.fbrd, c.lcrh, c.ctl);
  EXPECT_EQ(board.uart0().frame_bits(), c.bits);
  at(1000_clk);
  EXPECT_FALSE(busy());
  write(UARTDR, 0x55);
  EXPECT_TRUE(busy());
  EXPECT_EQ(board.next_event(), 1000_clk + c.length);
  at(1000_clk + c.length - 1_clk);
  EXPECT_TRUE(busy());
  at(1000_clk + c.length);
  EXPECT_FALSE(busy());
  EXPECT_EQ(frames, (std::vector<Frame>{{0x55, 1000_clk, 1000_clk + c.length}}));
  EXPECT_EQ(board.next_event(), vboard::never);
}

// A bit lasts divisor64 / 4 ticks (divisor64 = IBRD * 64 + FBRD), / 8 with HSE.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameTimingTest,
    ::testing::Values(FrameCase{"Baud9600_8N1", 104, 17, 0x60, 0x301, 10, 16683_clk},    // 16682.5
                      FrameCase{"Baud9600_8E2", 104, 17, 0x6E, 0x301, 12, 20019_clk},    // parity, two stop bits
                      FrameCase{"Baud9600_5N1", 104, 17, 0x00, 0x301, 7, 11678_clk},     // 11677.75
                      FrameCase{"Baud9600_8N1_HSE", 104, 17, 0x60, 0x321, 10, 8342_clk}, // 8341.25
                      FrameCase{"Baud115200_8N1", 8, 44, 0x60, 0x301, 10, 1390_clk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartTest, DivisorGivesTheBaud) {
  configure_9600_8n1();
  EXPECT_DOUBLE_EQ(board.uart0().bit_ticks(), 1668.25 * static_cast<double>(1_clk));
  EXPECT_NEAR(board.uart0().baud(), 9590.89, 0.01);
  EXPECT_EQ(board.uart0().data_bits(), 8U);
  EXPECT_EQ(board.uart0().stop_bits(), 1U);
}

TEST_F(UartTest, BackToBackFramesKeepTheirFractionalTicks) {
  configure_9600_8n1();
  at(5000_clk);
  write(UARTDR, '0');
  write(UARTDR, '1');  // into the holding register behind the first
  for (std::uint8_t byte = '2'; byte < '6'; ++byte) {
    at(board.next_event());  // the previous frame ends; the held byte starts at once
    EXPECT_EQ(read(UARTFR) & (FR_TXFE | FR_BUSY), FR_TXFE | FR_BUSY);
    write(UARTDR, byte);
  }
  ASSERT_EQ(frames.size(), 5U);
  at(5000_clk + 100'094_clk);
  EXPECT_TRUE(busy());
  at(5000_clk + 100'095_clk);  // 6 x 16682.5
  EXPECT_FALSE(busy());
  ASSERT_EQ(frames.size(), 6U);
  EXPECT_EQ(frames.back().end, 5000_clk + 100'095_clk);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].start, frames[i - 1].end) << "frame " << i;
    EXPECT_EQ(frames[i].byte, '0' + i);
  }
}

TEST_F(UartTest, DivisorTakesEffectOnlyWithTheNextLcrhWrite) {
  configure_9600_8n1();
  write(UARTIBRD, 8);
  write(UARTFBRD, 44);
  EXPECT_EQ(read(UARTIBRD), 8U);
  EXPECT_EQ(read(UARTFBRD), 44U);
  write(UARTDR, 'a');
  EXPECT_EQ(frames.back().end - frames.back().start, 16683_clk) << "still the divisor latched before";
  at(board.next_event());
  write(UARTLCRH, 0x60);
  write(UARTDR, 'b');
  EXPECT_EQ(frames.back().end - frames.back().start, 1390_clk);
}

TEST_F(UartTest, NothingIsSentWithoutALatchedDivisor) {
  write(UARTIBRD, 104);
  write(UARTFBRD, 17);
  write(UARTCTL, 0x301);  // no UARTLCRH write
  write(UARTDR, 'x');
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(busy());
  ASSERT_EQ(board.uart0().notices().size(), 1U);
  EXPECT_NE(board.uart0().notices()[0].text.find("baud divisor below 1"), std::string::npos);
}

TEST_F(UartTest, ByteWrittenIntoAFullHoldingRegisterIsLost) {
  configure_9600_8n1();
  at(100_clk);
  write(UARTDR, 'A');  // shifting
  write(UARTDR, 'B');  // held
  EXPECT_EQ(read(UARTFR) & (FR_TXFF | FR_TXFE), FR_TXFF);
  write(UARTDR, 'C');
  ASSERT_EQ(board.uart0().notices().size(), 1U);
  EXPECT_EQ(board.uart0().notices()[0].time, 100_clk);
  EXPECT_EQ(board.uart0().notices()[0].text, "UART0: byte 0x43 written while the transmit holding register was full: lost");
  at(100'000_clk);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[1].byte, 'B');
}

TEST_F(UartTest, FifoHoldsSixteenBytes) {
  configure(104, 17, 0x70, 0x300);  // FEN set, transmitter held off
  for (int i = 0; i < 16; ++i) write(UARTDR, 'a' + i);
  EXPECT_EQ(read(UARTFR) & FR_TXFF, FR_TXFF);
  write(UARTDR, 'q');
  ASSERT_EQ(board.uart0().notices().size(), 1U);
  EXPECT_EQ(board.uart0().notices()[0].text, "UART0: byte 0x71 written while the transmit FIFO was full: lost");
  write(UARTCTL, 0x301);
  at(board.next_event());
  EXPECT_EQ(read(UARTFR) & (FR_TXFF | FR_TXFE), 0U);
}

struct DisabledCase {
  const char* name;
  std::uint32_t ctl;
};

class DisabledTransmitterTest : public UartTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(DisabledTransmitterTest, ByteWaitsWithBusySetUntilEnabled) {
  configure(104, 17, 0x60, GetParam().ctl);
  at(200_clk);
  write(UARTDR, 'z');
  EXPECT_EQ(read(UARTFR) & (FR_BUSY | FR_TXFE | FR_TXFF), FR_BUSY | FR_TXFF);
  EXPECT_EQ(board.next_event(), vboard::never);
  at(10'000'000_clk);
  EXPECT_TRUE(busy());
  EXPECT_TRUE(frames.empty());
  write(UARTCTL, 0x301);
  EXPECT_EQ(frames, (std::vector<Frame>{{'z', 10'000'000_clk, 10'016'683_clk}}));
}

INSTANTIATE_TEST_SUITE_P(Controls, DisabledTransmitterTest,
                         ::testing::Values(DisabledCase{"UartenClear", 0x300}, DisabledCase{"TxeClear", 0x201},
                                           DisabledCase{"BothClear", 0x000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartTest, DisablingMidFrameLetsTheFrameFinish) {
  configure_9600_8n1();
  write(UARTDR, '1');
  write(UARTDR, '2');
  write(UARTCTL, 0x300);
  at(now + 16'683_clk);
  EXPECT_EQ(frames.size(), 1U);
  EXPECT_EQ(read(UARTFR) & (FR_BUSY | FR_TXFF), FR_BUSY | FR_TXFF) << "'2' still held";
}

TEST_F(UartTest, ReceivedByteIsHeldUntilRead) {
  configure_9600_8n1();
  auto& uart = board.uart0();
  at(50_clk);
  uart.receive('k', now);
  EXPECT_EQ(read(UARTFR) & (FR_RXFE | FR_RXFF), FR_RXFF);
  EXPECT_EQ(read(UARTRIS) & 0x10, 0x10U) << "RXRIS";
  uart.receive('l', now);  // overrun: the held byte stays, the new one is lost
  EXPECT_EQ(read(UARTRSR), 0x08U) << "OE";
  EXPECT_EQ(read(UARTRIS) & 0x400, 0x400U) << "OERIS";
  ASSERT_EQ(uart.notices().size(), 1U);
  EXPECT_EQ(uart.notices()[0].text, "UART0: byte 0x6C received while the receive holding register was full: overrun");

  EXPECT_EQ(read(UARTDR), std::uint32_t{'k'});
  EXPECT_EQ(read(UARTFR) & (FR_RXFE | FR_RXFF), FR_RXFE);
  EXPECT_EQ(read(UARTRIS) & 0x10, 0U) << "RXRIS falls once the byte is read";
  write(UARTRSR, 0);  // UARTECR
  EXPECT_EQ(read(UARTRSR), 0U);
  write(UARTICR, 0x400);
  EXPECT_EQ(read(UARTRIS) & 0x400, 0U);
}

}  // namespace
}  // namespace models_test
