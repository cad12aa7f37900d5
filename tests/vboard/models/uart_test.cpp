// UARTs: frame timing to the clock from the latched divisor and the frame
// format, BUSY as the firmware polls it, the one-byte holding register, the
// receive path with its overrun bit in UARTDR, the FIFO levels and flush,
// time-out and EOT interrupts, every UART's base and line, and the PIOSC as
// the baud clock.
#include <array>
#include <string>
#include <utility>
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

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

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
    [](const auto& param_info) { return std::string(param_info.param.name); });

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
  for (unsigned i = 0; i < 16; ++i) write(UARTDR, 'a' + i);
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

void PrintTo(const DisabledCase& c, std::ostream* os) { *os << c.name; }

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
                         [](const auto& param_info) { return std::string(param_info.param.name); });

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


// UARTDR's bits 11:8 are the byte's OE, BE, PE and FE. An overrun loses the
// byte that found no room and marks the next one that does; framing, parity
// and break errors are not modelled and read 0.
struct OverrunCase {
  const char* name;
  std::uint32_t lcrh;
  unsigned depth;  // of the receiver
};
void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

class DataErrorBitsTest : public UartTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(DataErrorBitsTest, TheByteAfterAnOverrunCarriesOe) {
  const auto& c = GetParam();
  configure(104, 17, c.lcrh, 0x301);
  auto& uart = board.uart0();
  for (unsigned i = 0; i < c.depth; ++i) uart.receive(static_cast<std::uint8_t>('a' + i), now);
  uart.receive('!', now);  // no room: lost
  uart.receive('?', now);  // nor for this one
  for (unsigned i = 0; i < c.depth; ++i) EXPECT_EQ(read(UARTDR), std::uint32_t{'a'} + i) << "received before the overrun";
  uart.receive('x', now);
  EXPECT_EQ(read(UARTDR), 0x800U | 'x') << "OE with the first byte after the loss";
  EXPECT_EQ(read(UARTDR), 0x800U | 'x') << "an empty receiver reads its last entry again";
  uart.receive('y', now);
  EXPECT_EQ(read(UARTDR), std::uint32_t{'y'}) << "OE goes with one byte only";
  EXPECT_EQ(read(UARTRSR), 0x08U) << "UARTRSR keeps OE until UARTECR is written";
}

INSTANTIATE_TEST_SUITE_P(Receivers, DataErrorBitsTest,
                         ::testing::Values(OverrunCase{"HoldingRegister", 0x60, 1}, OverrunCase{"Fifo", 0x70, 16}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Clearing FEN flushes the transmit FIFO: what waits there is never sent, a
// frame already shifting finishes.
struct FlushCase {
  const char* name;
  std::uint32_t ctl;  // while the bytes are written
  std::vector<std::uint8_t> sent;
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FifoFlushTest : public UartTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FifoFlushTest, ClearingFenDropsTheWaitingBytes) {
  const auto& c = GetParam();
  configure(104, 17, 0x70, c.ctl);
  for (const char byte : {'a', 'b', 'c'}) write(UARTDR, static_cast<std::uint8_t>(byte));
  write(UARTLCRH, 0x60);
  EXPECT_EQ(read(UARTFR) & (FR_TXFE | FR_TXFF), FR_TXFE);
  write(UARTCTL, 0x301);
  at(1'000'000_clk);
  std::vector<std::uint8_t> sent;
  for (const auto& f : frames) sent.push_back(f.byte);
  EXPECT_EQ(sent, c.sent);
  EXPECT_FALSE(busy());
}

INSTANTIATE_TEST_SUITE_P(Transmitters, FifoFlushTest,
                         ::testing::Values(FlushCase{"HeldOff", 0x300, {}}, FlushCase{"Shifting", 0x301, {'a'}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UartTest, AnLcrhWriteThatLeavesFenClearKeepsTheHeldByte) {
  configure(104, 17, 0x60, 0x300);
  write(UARTDR, 'h');
  write(UARTLCRH, 0x60);
  write(UARTCTL, 0x301);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].byte, 'h');
}

constexpr std::uint32_t UARTIFLS = 0x4000'C034;
constexpr std::uint32_t UARTIM = 0x4000'C038;
constexpr std::uint32_t UARTMIS = 0x4000'C040;
constexpr std::uint32_t RX = 0x10, TX = 0x20, RT = 0x40;
constexpr std::uint32_t lcrh_8n1_fifo = 0x70;

TEST_F(UartTest, EveryUartAnswersAtItsBaseOnItsOwnLine) {
  const std::pair<std::uint32_t, unsigned> uarts[] = {{0x4000'C000, 5},  {0x4000'D000, 6},  {0x4000'E000, 33},
                                                      {0x4000'F000, 59}, {0x4001'0000, 60}, {0x4001'1000, 61},
                                                      {0x4001'2000, 62}, {0x4001'3000, 63}};
  for (const auto& [base, irq] : uarts) {
    write(base + 0x024, 8);     // UARTIBRD
    write(base + 0x02C, 0x60);  // UARTLCRH
    write(base + 0x030, 0x301);
    write(base + 0x038, TX);
    write(base + 0x000, 'x');  // the holding register empties into the shift register: TXRIS
    EXPECT_EQ(read(base + 0x040), TX) << std::hex << base;
    EXPECT_EQ(read(base + 0xFE0), 0x60U) << "UARTPeriphID0";
  }
  std::vector<unsigned> expected;
  for (const auto& uart : uarts) expected.push_back(uart.second);
  EXPECT_EQ(interrupts.raised, expected);
  EXPECT_EQ(board.uart(7).name(), "UART7");
}

// The FIFO level, in entries, of each UARTIFLS TXIFLSEL or RXIFLSEL code.
constexpr std::array fifo_levels{2U, 4U, 8U, 12U, 14U};

class TxLevelTest : public UartTest, public ::testing::WithParamInterface<unsigned> {};

// The FIFO filled while the transmitter is held off, then let go: TXRIS rises
// as the FIFO drains to the UARTIFLS level, not before.
TEST_P(TxLevelTest, TransmitInterruptRisesWhenTheFifoDrainsToItsLevel) {
  const unsigned code = GetParam();
  const unsigned level = fifo_levels[code];
  configure(8, 44, lcrh_8n1_fifo, 0x300);
  write(UARTIFLS, code);
  write(UARTIM, TX);
  for (unsigned i = 0; i < 16; ++i) write(UARTDR, 'a' + i);
  write(UARTCTL, 0x301);  // the first byte starts: 15 wait
  unsigned frames_ended = 0;
  while ((read(UARTRIS) & TX) == 0) {
    ASSERT_LT(frames_ended, 16U);
    at(board.next_event());
    ++frames_ended;
  }
  EXPECT_EQ(frames_ended, 15 - level) << "15 - " << frames_ended << " bytes left";
  EXPECT_TRUE(interrupts.level[5]);
  write(UARTICR, TX);
  EXPECT_FALSE(interrupts.level[5]);
}

INSTANTIATE_TEST_SUITE_P(Levels, TxLevelTest, ::testing::Range(0U, 5U));

class RxLevelTest : public UartTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RxLevelTest, ReceiveInterruptRisesAtItsLevelAndFallsBelowIt) {
  const unsigned code = GetParam();
  const unsigned level = fifo_levels[code];
  configure(8, 44, lcrh_8n1_fifo, 0x301);
  write(UARTIFLS, code << 3);
  write(UARTIM, RX);
  for (unsigned i = 1; i <= level; ++i) {
    EXPECT_EQ(read(UARTRIS) & RX, 0U) << i - 1 << " bytes";
    board.uart0().receive(static_cast<std::uint8_t>(i), now);
  }
  EXPECT_EQ(read(UARTMIS), RX);
  EXPECT_TRUE(interrupts.level[5]);
  EXPECT_EQ(read(UARTDR), 1U);
  EXPECT_EQ(read(UARTRIS) & RX, 0U) << "one below the level";
}

INSTANTIATE_TEST_SUITE_P(Levels, RxLevelTest, ::testing::Range(0U, 5U));

TEST_F(UartTest, ReceiveTimeoutRisesAfter32BitsWithDataWaiting) {
  configure(8, 44, lcrh_8n1_fifo, 0x301);  // 115200: a bit is 556 / 4 = 139 clocks
  write(UARTIM, RT);
  at(1000_clk);
  board.uart0().receive('a', now);
  at(1500_clk);
  board.uart0().receive('b', now);  // starts the count again
  const Ticks timeout = 1500_clk + 32 * 139_clk;
  EXPECT_EQ(board.next_event(), timeout);
  at(timeout - 1_clk);
  EXPECT_EQ(read(UARTRIS) & RT, 0U);
  at(timeout);
  EXPECT_EQ(read(UARTMIS), RT);
  EXPECT_TRUE(interrupts.level[5]);
  read(UARTDR);
  EXPECT_EQ(read(UARTRIS) & RT, RT) << "data still waits";
  read(UARTDR);
  EXPECT_EQ(read(UARTRIS) & RT, 0U) << "the FIFO emptied";
  EXPECT_FALSE(interrupts.level[5]);
  board.uart0().receive('c', now);
  after(5000_clk);
  write(UARTICR, RT);
  EXPECT_EQ(read(UARTRIS) & RT, 0U);
}

TEST_F(UartTest, EndOfTransmissionRaisesTxOnlyWhenTheLastStopBitHasLeft) {
  configure(8, 44, lcrh_8n1_fifo, 0x311);  // EOT
  write(UARTIM, TX);
  write(UARTDR, '1');
  write(UARTDR, '2');
  at(board.next_event());
  EXPECT_EQ(read(UARTRIS) & TX, 0U) << "the FIFO is empty but '2' is still shifting";
  at(board.next_event());
  EXPECT_EQ(read(UARTRIS) & TX, TX);
  EXPECT_EQ(frames.size(), 2U);
  EXPECT_EQ(now, frames.back().end);
  write(UARTDR, '3');
  EXPECT_EQ(read(UARTRIS) & TX, 0U) << "busy again";
}

TEST(UartClock, BaudComesFromTheSystemClockOrThePiosc) {
  vboard::Scheduler scheduler;
  vboard::FixedClocks clocks(80'000'000);
  vboard::Uart uart(1, scheduler, clocks);
  uart.write(0x024, 43, 0);  // 80 MHz / (16 x 43.40625) = 115190
  uart.write(0x028, 26, 0);
  uart.write(0x02C, 0x60, 0);
  EXPECT_NEAR(uart.baud(), 115190.0, 1.0);
  uart.write(0xFC8, 0x5, 0);  // UARTCC: PIOSC
  EXPECT_NEAR(uart.baud(), 23038.0, 1.0);
  EXPECT_TRUE(uart.notices().empty());
  uart.write(0xFC8, 0x1, 0);
  EXPECT_NEAR(uart.baud(), 115190.0, 1.0) << "a reserved source leaves the system clock";
  ASSERT_EQ(uart.notices().size(), 1U);
  EXPECT_EQ(uart.notices()[0].text,
            "UART1: UARTCC clock source 0x1 is reserved: the baud clock stays the system clock (0x0; 0x5 is the PIOSC)");
}

}  // namespace
}  // namespace models_test
