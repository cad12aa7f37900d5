// The parser over a table of byte streams, each fed whole, in two chunks
// split at every byte boundary, and byte by byte: the split must never matter.
#include "line_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adcmon {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::uint16_t> readings;
  std::uint64_t bad_lines;
  std::uint64_t skipped_bytes;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

struct Outcome {
  std::vector<std::uint16_t> readings;
  LineParser::Counters counters;
};

Outcome feed_in_chunks(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  LineParser parser;
  Outcome outcome;
  std::size_t from = 0;
  auto chunks = cuts;
  chunks.push_back(bytes.size());
  for (const std::size_t to : chunks) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + from;
    parser.feed(std::span(data, to - from), [&](std::uint16_t value, std::size_t) { outcome.readings.push_back(value); });
    from = to;
  }
  outcome.counters = parser.counters();
  return outcome;
}

class LineParserTable : public ::testing::TestWithParam<Case> {
 protected:
  void expect(const Outcome& outcome, const std::string& how) const {
    const Case& c = GetParam();
    EXPECT_EQ(outcome.readings, c.readings) << how;
    EXPECT_EQ(outcome.counters.good_lines, c.readings.size()) << how;
    EXPECT_EQ(outcome.counters.bad_lines, c.bad_lines) << how;
    EXPECT_EQ(outcome.counters.skipped_bytes, c.skipped_bytes) << how;
    EXPECT_EQ(outcome.counters.total_bytes, c.bytes.size()) << how;
  }
};

TEST_P(LineParserTable, FedWhole) { expect(feed_in_chunks(GetParam().bytes, {}), "whole"); }

TEST_P(LineParserTable, SplitAtEveryBoundary) {
  const std::string& bytes = GetParam().bytes;
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) expect(feed_in_chunks(bytes, {cut}), "cut at " + std::to_string(cut));
}

TEST_P(LineParserTable, ByteByByte) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < GetParam().bytes.size(); ++i) cuts.push_back(i);
  expect(feed_in_chunks(GetParam().bytes, cuts), "byte by byte");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Streams, LineParserTable,
    ::testing::Values(
        Case{"GoodLinesOfEveryLength", "9\n\r0\n\r22\n\r333\n\r4444\n\r65535\n\r", {0, 22, 333, 4444, 65535}, 0, 1},
        Case{"FirstLineCutIsSkipped", "34\n\r1234\n\r0\n\r", {1234, 0}, 0, 2},
        Case{"StartInsideATerminator", "\r1\n\r2\n\r", {2}, 0, 2},
        Case{"StreamStartingAtALineStillDropsIt", "7\n\r8\n\r", {8}, 0, 1},
        Case{"CrLf", "\r\n12\r\n34\r\n", {12, 34}, 0, 1},
        Case{"LoneLf", "\n12\n34\n", {12, 34}, 0, 0},
        Case{"LeadingZerosAccepted", "\n\r007\n\r00000\n\r", {7, 0}, 0, 0},
        Case{"SixDigitsAreBad", "\n\r123456\n\r000001\n\r7\n\r", {7}, 2, 0},
        Case{"AboveSixteenBitsIsBad", "\n\r65536\n\r99999\n\r65535\n\r", {65535}, 2, 0},
        Case{"LetterMakesTheLineBad", "\n\r12a4\n\r-5\n\r5\n\r", {5}, 2, 0},
        Case{"LineLongerThanAnyBuffer", "\n\r" + std::string(300, '1') + "x" + std::string(300, '2') + "\n\r8\n\r", {8}, 1, 0},
        Case{"EmptyLineIsBad", "\n\r\n\r\n\r7\n\r", {7}, 2, 0},
        Case{"CanonicalTtyTurnedCrIntoLf", "\n\n12\n\n34\n\n", {12, 34}, 3, 0},
        Case{"CrInsideALineIsBad", "\n\r1\r2\n\r3\r\r\n\r4\n\r", {4}, 2, 0},
        Case{"LoneCrDoesNotEndALine", "\n\r12\r34\r\n\r5\n\r", {5}, 1, 0},
        Case{"NulBytes", "\n\r1\0"s "2\n\r\0\n\r3\n\r", {3}, 2, 0},
        Case{"NoiseThenRecovery", "\xff\x55\xaa\n\r\x01\x80garbage\n\r42\n\r\x13\x7f\n\r43\n\r", {42, 43}, 2, 3},
        Case{"NothingTerminated", "12345", {}, 0, 5},
        Case{"Nothing", "", {}, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST(LineParser, SinkReturningFalseStopsTheFeedRightAfterThatLine) {
  LineParser parser;
  const std::string bytes = "\n\r1\n\r2\n\r3\n\r";
  const std::span all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::uint16_t> readings;
  const std::size_t taken = parser.feed(all, [&](std::uint16_t value, std::size_t lf_index) {
    EXPECT_EQ(bytes[lf_index], '\n');
    readings.push_back(value);
    return false;
  });
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(readings, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(parser.counters().total_bytes, 4u);
  parser.feed(all.subspan(taken), [&](std::uint16_t value, std::size_t) { readings.push_back(value); });
  EXPECT_EQ(readings, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(LineParser, ResyncDropsTheLineInProgressUpToTheNextLf) {
  LineParser parser;
  std::vector<std::uint16_t> readings;
  const auto feed = [&](const std::string& bytes) {
    parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                [&](std::uint16_t value, std::size_t) { readings.push_back(value); });
  };
  feed("\n\r1\n\r23");
  parser.resync();  // a reconnect: "23" and the start of the new stream belong to no line
  feed("45\n\r6\n\r");
  EXPECT_EQ(readings, (std::vector<std::uint16_t>{1, 6}));
  EXPECT_EQ(parser.counters().bad_lines, 0u);
  EXPECT_EQ(parser.counters().skipped_bytes, 2u);
}

}  // namespace
}  // namespace adcmon
