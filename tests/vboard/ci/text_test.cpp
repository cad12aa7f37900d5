// Durations with their units, command-line escapes and the quoting of bytes.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "text.h"

namespace vboard::ci {
namespace {

struct DurationCase {
  const char* name;
  const char* text;
  std::optional<double> seconds;
};

void PrintTo(const DurationCase& c, std::ostream* out) { *out << c.name; }

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ParseWithTheirUnitOrNotAtAll) {
  const auto& c = GetParam();
  const auto ticks = parse_duration(c.text);
  ASSERT_EQ(ticks.has_value(), c.seconds.has_value()) << c.text;
  if (c.seconds) {
    EXPECT_EQ(*ticks, ticks_from_seconds(*c.seconds)) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Text, Durations,
                         ::testing::Values(DurationCase{"Seconds", "2s", 2.0}, DurationCase{"Milliseconds", "50ms", 0.05},
                                           DurationCase{"Microseconds", "250us", 0.00025},
                                           DurationCase{"FractionalSeconds", "1.5s", 1.5},
                                           DurationCase{"ZeroSeconds", "0s", 0.0},
                                           DurationCase{"NoUnit", "10", std::nullopt},
                                           DurationCase{"Minutes", "5m", std::nullopt},
                                           DurationCase{"Negative", "-1s", std::nullopt},
                                           DurationCase{"Infinite", "infs", std::nullopt},
                                           DurationCase{"UnitOnly", "s", std::nullopt},
                                           DurationCase{"SpaceBeforeUnit", "1 s", std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Text, UnescapesWhatCWrites) {
  EXPECT_EQ(unescape(R"(1638\n\r)"), "1638\n\r");
  EXPECT_EQ(unescape(R"(\x41\t\\\")"), "A\t\\\"");
  EXPECT_THROW(unescape(R"(\q)"), std::invalid_argument);
  EXPECT_THROW(unescape(R"(\x4)"), std::invalid_argument);
  EXPECT_THROW(unescape("end\\"), std::invalid_argument);
}

// What the help lists is what unescape() takes and printable() writes back.
TEST(Text, EveryListedEscapeIsTakenAndWrittenBack) {
  EXPECT_EQ(escape_forms(), R"(\n \r \t \\ \" \xNN)");
  for (const auto& escape : escapes) {
    const std::string form{'\\', escape.letter};
    SCOPED_TRACE(form);
    EXPECT_NE(escape_forms().find(form + " "), std::string::npos);
    EXPECT_EQ(unescape(form), std::string(1, escape.byte));
    EXPECT_EQ(printable(std::string(1, escape.byte)), "\"" + form + "\"");
  }
  EXPECT_EQ(unescape(R"(\xff)"), "\xff");
}

TEST(Text, QuotesTheLastBytesPrintably) {
  EXPECT_EQ(printable(std::string("0\n\r\x01\xff", 5)), R"("0\n\r\x01\xff")");
  EXPECT_EQ(printable("abcdef", 3), R"("...def")");
}

}  // namespace
}  // namespace vboard::ci
