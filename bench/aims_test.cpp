// The benchmark's verdicts on its figures: met at the aim itself, missed
// just past it either way, and the closing tally naming what missed.
#include "aims.h"

#include <gtest/gtest.h>

#include <string>

namespace bench {
namespace {

using Direction = Aims::Direction;

struct Verdict {
  const char* name;
  double value;
  Direction direction;
  double aim;
  int digits;
  const char* unit;
  const char* words;
};

void PrintTo(const Verdict& v, std::ostream* out) { *out << v.name; }

class Verdicts : public ::testing::TestWithParam<Verdict> {};

TEST_P(Verdicts, SayWhetherTheFigureMeetsItsAim) {
  const auto& v = GetParam();
  Aims aims;
  EXPECT_EQ(aims.check("figure", v.value, v.direction, v.aim, v.digits, v.unit), v.words);
}

INSTANTIATE_TEST_SUITE_P(
    Aims, Verdicts,
    ::testing::Values(
        Verdict{"AtLeastMet", 99.9, Direction::at_least, 99.8, 3, " %", "meets its aim (≥ 99.8 %)"},
        Verdict{"AtLeastExactlyAtTheAim", 2000, Direction::at_least, 2000, 0, "", "meets its aim (≥ 2000)"},
        Verdict{"AtLeastMissed", 99.698, Direction::at_least, 99.8, 3, " %",
                "MISSES its aim (needs ≥ 99.8 %, got 99.698 %)"},
        Verdict{"AtMostMet", 44, Direction::at_most, 56, 0, " bytes", "meets its aim (≤ 56 bytes)"},
        Verdict{"AtMostExactlyAtTheAim", 56, Direction::at_most, 56, 0, " bytes", "meets its aim (≤ 56 bytes)"},
        Verdict{"AtMostMissed", 57, Direction::at_most, 56, 0, " bytes", "MISSES its aim (needs ≤ 56 bytes, got 57 bytes)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Summary, CountsTheAimsAndNamesEachMissed) {
  Aims aims;
  EXPECT_EQ(aims.summary(), "Aims: all 0 met.");
  aims.check("stack", 44, Direction::at_most, 56, 0, " bytes");
  EXPECT_EQ(aims.summary(), "Aims: all 1 met.");
  aims.check("utilisation", 99.698, Direction::at_least, 99.8, 3, " %");
  aims.check("speed", 1500, Direction::at_least, 2000, 0, "");
  EXPECT_EQ(aims.summary(),
            "Aims: 1 of 3 met; MISSED: utilisation (99.698 %, needs ≥ 99.8 %); speed (1500, needs ≥ 2000).");
}

}  // namespace
}  // namespace bench
