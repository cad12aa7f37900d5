// The line every UART's bytes take to and from the host (SerialLine), and
// UART0's run-loop layer on it (Wire), without a board: frames out at their
// stop bit's end, host bytes in one frame time apart.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_port.h"
#include "serial_line.h"
#include "wire.h"

namespace vboard {
namespace {

using testing::FakePort;

constexpr Ticks frame = 1000;

std::string taken_until(SerialLine& line, Ticks until, std::vector<Ticks>* times = nullptr) {
  std::string bytes;
  for (Ticks t = line.next_input(); t <= until; t = line.next_input()) {
    const auto byte = line.take_input(t, frame);
    if (!byte) break;
    bytes.push_back(static_cast<char>(*byte));
    if (times != nullptr) times->push_back(t);
  }
  return bytes;
}

TEST(SerialLine, AByteLeavesForThePortWhenItsStopBitEnds) {
  FakePort port("");
  SerialLine line(&port);
  line.frame('a', 100);
  line.frame('b', 200);
  EXPECT_EQ(line.next_delivery(), 100U);
  std::vector<SerialByte> heard;
  const auto hear = [&](const SerialByte& byte) { heard.push_back(byte); };
  line.deliver(99, hear);
  EXPECT_TRUE(heard.empty());
  line.deliver(100, hear);
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0], (SerialByte{'a', 100}));
  EXPECT_EQ(line.next_delivery(), 200U);
  ASSERT_EQ(line.in_flight().size(), 1U);
  EXPECT_EQ(line.in_flight()[0], (SerialByte{'b', 200}));
  line.frame('c', 300);
  line.deliver(1000, hear);
  EXPECT_EQ(heard.size(), 3U);
  EXPECT_EQ(line.next_delivery(), never);
  port.flush();
  EXPECT_EQ(port.sent, "abc");
}

TEST(SerialLine, WithoutAPortTheListenerStillHearsEachByte) {
  SerialLine line(nullptr);
  line.frame('x', 5);
  unsigned heard = 0;
  line.deliver(5, [&](const SerialByte&) { ++heard; });
  EXPECT_EQ(heard, 1U);
  line.poll_input(0);  // nothing to read from
  EXPECT_EQ(line.next_input(), never);
}

TEST(SerialLine, InputEntersOneFrameApartFromItsDueTime) {
  SerialLine line(nullptr);
  const std::vector<std::uint8_t> none;
  line.queue_input(none, 10);
  EXPECT_EQ(line.next_input(), never) << "nothing queued, nothing due";
  const std::vector<std::uint8_t> bytes{'o', 'k'};
  line.queue_input(bytes, 500);
  EXPECT_EQ(line.next_input(), 500U);
  EXPECT_FALSE(line.take_input(499, frame));
  // Taken late (a slice ends past the due time), the next is still a frame
  // after the due time: the late take does not slow the line down.
  EXPECT_EQ(line.take_input(520, frame), 'o');
  EXPECT_EQ(line.next_input(), 500 + frame);
  EXPECT_EQ(line.input_free(), 500 + frame);
  EXPECT_FALSE(line.take_input(499 + frame, frame));
  EXPECT_EQ(line.take_input(520 + frame, frame), 'k');
  EXPECT_EQ(line.next_input(), never);
  EXPECT_EQ(line.input_free(), 500 + 2 * frame);
}

// What the receive line carries, for the dump: a burst's first frame is told
// as it is taken (over by then), each next one as the one before it is
// taken, when it starts; a burst after a pause starts anew.
TEST(SerialLine, TellsEachFrameOnTheReceiveLine) {
  SerialLine line(nullptr);
  std::vector<std::pair<char, Ticks>> told;
  line.on_incoming([&](std::uint8_t byte, Ticks start) { told.emplace_back(static_cast<char>(byte), start); });
  const std::vector<std::uint8_t> burst{'a', 'b', 'c'};
  line.queue_input(burst, 5000);
  EXPECT_TRUE(told.empty()) << "nothing before the first is taken";
  ASSERT_EQ(line.take_input(5010, frame), 'a');
  EXPECT_EQ(told, (std::vector<std::pair<char, Ticks>>{{'a', 4000}, {'b', 5000}}));
  EXPECT_EQ(taken_until(line, never), "bc");
  const std::vector<std::uint8_t> later{'d'};
  line.queue_input(later, 20'000);
  ASSERT_EQ(line.take_input(20'000, frame), 'd');
  EXPECT_EQ(told, (std::vector<std::pair<char, Ticks>>{{'a', 4000}, {'b', 5000}, {'c', 6000}, {'d', 19'000}}));
}

TEST(SerialLine, MoreBytesWhileSomeWaitKeepTheirPace) {
  SerialLine line(nullptr);
  const std::vector<std::uint8_t> first{'a', 'b'};
  const std::vector<std::uint8_t> more{'c'};
  line.queue_input(first, 0);
  ASSERT_EQ(line.take_input(0, frame), 'a');
  line.queue_input(more, 5);  // while 'b' waits: its due time stands
  EXPECT_EQ(line.next_input(), frame);
  std::vector<Ticks> times;
  EXPECT_EQ(taken_until(line, 10 * frame, &times), "bc");
  EXPECT_EQ(times, (std::vector<Ticks>{frame, 2 * frame}));
  line.queue_input(more, 7 * frame);  // none waits: due when its driver says
  EXPECT_EQ(line.next_input(), 7 * frame);
}

TEST(SerialLine, AFloodIntoThePortWaitsThereBeyondTheBacklog) {
  std::string flood;
  for (std::size_t i = 0; i < 3 * SerialLine::input_backlog; ++i) flood.push_back(static_cast<char>('a' + i % 26));
  FakePort port(flood);
  SerialLine line(&port);
  line.poll_input(0);
  std::string taken = taken_until(line, never);
  EXPECT_GT(taken.size(), 0U);
  EXPECT_LE(taken.size(), SerialLine::input_backlog);
  // Each poll takes what room allows, in order, until the port is empty.
  for (int polls = 0; taken.size() < flood.size() && polls < 100; ++polls) {
    line.poll_input(line.input_free());
    const auto more = taken_until(line, never);
    EXPECT_LE(more.size(), SerialLine::input_backlog);
    taken += more;
  }
  EXPECT_EQ(taken, flood);
}

// UART0 is looked at between slices: a byte typed while none waits is due
// at once, but not before the frame before it has ended.
TEST(Wire, ATypedByteIsDueAtItsPollOnceTheLastFrameHasEnded) {
  struct Case {
    bool after_rx;  // an --rx byte was taken at 0, so the line is busy for a frame
    Ticks poll;
    Ticks due;
  };
  const Case cases[] = {
      {false, 0, 0},                // nothing came before
      {false, frame / 2, frame / 2},
      {true, frame / 2, frame},     // the frame before is still on the line
      {true, frame, frame},         // it has just ended
      {true, 3 * frame, 3 * frame}, // long idle
  };
  for (const auto& c : cases) {
    bool ready = false;
    FakePort port("xy", [&] { return ready; });
    Wire wire(Wire::Options{&port, true, {}, c.after_rx ? std::vector<std::uint8_t>{'r'} : std::vector<std::uint8_t>{}, 0});
    if (c.after_rx) {
      ASSERT_EQ(wire.take_input(0, frame), 'r');
    }
    ready = true;
    wire.poll_input(c.poll);
    EXPECT_EQ(wire.next_input(), c.due) << c.poll;
    EXPECT_EQ(wire.take_input(c.due, frame), 'x') << c.poll;
    EXPECT_EQ(wire.next_input(), c.due + frame) << c.poll;
  }
}

TEST(Wire, CountsRecordsAndHearsEachByteAsItLeaves) {
  FakePort port("");
  std::vector<SerialByte> heard;
  Wire wire(Wire::Options{&port, true, [&](const SerialByte& byte) { heard.push_back(byte); }, {}, 0});
  wire.frame('1', 10);
  wire.frame('\r', 20);
  wire.frame('\r', 30);
  EXPECT_EQ(wire.lines_sent(), 2U);
  EXPECT_EQ(wire.line_end(1), 20U);
  EXPECT_EQ(wire.line_end(2), 30U);
  EXPECT_EQ(wire.line_end(3), never);
  wire.deliver(20);
  EXPECT_EQ(wire.bytes(), 2U);
  EXPECT_EQ(wire.lines(), 1U);
  EXPECT_EQ(wire.line_end(2), 30U);
  EXPECT_EQ(wire.serial(), (std::vector<SerialByte>{{'1', 10}, {'\r', 20}}));
  EXPECT_EQ(heard, wire.serial());
  EXPECT_EQ(wire.next_delivery(), 30U);
  port.flush();
  EXPECT_EQ(port.sent, "1\r");
}

}  // namespace
}  // namespace vboard
