// The sampling application over a recording fake of the six board operations.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "sampling.h"

int sampling_main();  // app/main.cpp's main, renamed for the host build

namespace {

// What the fake board saw, in order: the name of each call, and the bytes written.
struct Recording {
  std::vector<std::string> calls;
  std::string serial;
  std::deque<std::uint16_t> counts;
};
Recording recording;

struct EndOfCounts {};

std::string line(const std::string& digits) { return digits + "\n\r"; }

std::string sent_by_print_UART(std::uint16_t value) {
  recording = {};
  print_UART(value);
  return recording.serial;
}

// Runs main over the given counts; it leaves the endless loop when they run out.
void run_main(std::initializer_list<std::uint16_t> counts) {
  recording = {};
  recording.counts.assign(counts.begin(), counts.end());
  EXPECT_THROW(sampling_main(), EndOfCounts);
}

}  // namespace

void UART0_Init() { recording.calls.emplace_back("UART0_Init"); }
void UART0_Write(std::uint8_t byte) { recording.serial.push_back(static_cast<char>(byte)); }
void PortF_Init() { recording.calls.emplace_back("PortF_Init"); }
void PortF_ClearPF1() { recording.calls.emplace_back("PortF_ClearPF1"); }
void ADC0_Init() { recording.calls.emplace_back("ADC0_Init"); }
std::uint16_t ADC0_Read() {
  recording.calls.emplace_back("ADC0_Read");
  if (recording.counts.empty()) throw EndOfCounts{};
  const std::uint16_t count = recording.counts.front();
  recording.counts.pop_front();
  return count;
}

namespace {

TEST(SamplingLoop, BringsTheBoardUpInOrderBeforeTheFirstSample) {
  run_main({7});
  const std::vector<std::string> expected{"UART0_Init", "PortF_Init", "ADC0_Init", "PortF_ClearPF1",
                                          "ADC0_Read", "ADC0_Read"};
  EXPECT_EQ(recording.calls, expected);
}

TEST(SamplingLoop, SendsOneLinePerSampleWithNothingBeforeOrBetween) {
  run_main({0, 1, 2, 5, 2048, 4095});
  // The first byte on the line is the first digit of the first sample.
  EXPECT_EQ(recording.serial, line("0") + line("0") + line("1") + line("4") + line("1638") + line("3276"));
}

struct LineCase {
  std::uint16_t value;
  std::string digits;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.digits; }

class PrintUart : public ::testing::TestWithParam<LineCase> {};

TEST_P(PrintUart, SendsTheDigitsMostSignificantFirstThenLfCr) {
  EXPECT_EQ(sent_by_print_UART(GetParam().value), line(GetParam().digits));
}

// Digit counts step up exactly at the powers of ten; trailing zeros stay.
INSTANTIATE_TEST_SUITE_P(
    EdgeValues, PrintUart,
    ::testing::Values(LineCase{0, "0"}, LineCase{1, "1"}, LineCase{7, "7"}, LineCase{9, "9"}, LineCase{10, "10"},
                      LineCase{99, "99"}, LineCase{100, "100"}, LineCase{999, "999"}, LineCase{1000, "1000"},
                      LineCase{3200, "3200"}, LineCase{3276, "3276"}, LineCase{9999, "9999"},
                      LineCase{10000, "10000"}, LineCase{65535, "65535"}),
    [](const auto& param_info) { return "Value" + param_info.param.digits; });

TEST(PrintUart, MatchesDecimalFormattingForEverySixteenBitValue) {
  for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
    ASSERT_EQ(sent_by_print_UART(static_cast<std::uint16_t>(value)), line(std::to_string(value)));
  }
}

TEST(PrintUart, TerminatesWithLineFeedThenCarriageReturn) {
  const std::string bytes = sent_by_print_UART(0);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(bytes[1], 0x0A);
  EXPECT_EQ(bytes[2], 0x0D);
}

TEST(DigitCharacter, MapsZeroToNineOntoAsciiDigits) {
  for (std::int32_t digit = 0; digit <= 9; ++digit) {
    EXPECT_EQ(string(digit), 0x30 + digit);
  }
  EXPECT_EQ(string(-1), '?');
  EXPECT_EQ(string(10), '?');
}

// The firmware scales in integers; this is the double-precision computation it stands for.
std::uint16_t scaled_in_double(std::uint16_t count) {
  const double scale = std::bit_cast<double>(std::uint64_t{0x3FE999999999999A});
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(static_cast<double>(count) * scale));
}

TEST(Scaling, IntegerFormEqualsTheDoubleComputationForEverySixteenBitCount) {
  for (std::uint32_t count = 0; count <= 0xFFFF; ++count) {
    const auto c = static_cast<std::uint16_t>(count);
    ASSERT_EQ(scaled_value(c), scaled_in_double(c)) << "count " << count;
  }
}

TEST(Scaling, KeepsTheEdgeCountsAndExactFourFifths) {
  EXPECT_EQ(scaled_value(0), 0);
  EXPECT_EQ(scaled_value(1), 0);
  EXPECT_EQ(scaled_value(2), 1);
  EXPECT_EQ(scaled_value(5), 4);
  EXPECT_EQ(scaled_value(2048), 1638);
  EXPECT_EQ(scaled_value(4095), 3276);
  for (std::uint32_t count = 0; count <= 4095; count += 5) {
    ASSERT_EQ(scaled_value(static_cast<std::uint16_t>(count)), count / 5 * 4) << "count " << count;
  }
}

}  // namespace
