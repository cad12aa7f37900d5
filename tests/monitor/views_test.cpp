// The statistics behind the live status, the fit of the status and of the
// closing summary to the terminal's width, the history kept for the plot,
// the plot's value axis and title, and the CSV's time format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "plot.h"
#include "ring_buffer.h"
#include "views.h"

namespace adcmon {
namespace {

using namespace std::chrono_literals;

class StatsAtOneSixty : public ::testing::Test {
 protected:
  static constexpr auto period = std::chrono::microseconds(6250);  // 160 lines/s
  // Adds readings for `span` after the last one and returns the time of the last.
  Clock::time_point stream(Clock::duration span) {
    const auto end = next_ + span;
    for (; next_ < end; next_ += period) stats_.add(next_, 100);
    return next_ - period;
  }
  Stats stats_;
  Clock::time_point next_ = Clock::time_point(100s);
};

TEST_F(StatsAtOneSixty, RateIsRightFromTheFirstReadings) {
  const auto last = stream(250ms);
  EXPECT_NEAR(stats_.rate(last), 160.0, 1.0);
}

TEST_F(StatsAtOneSixty, RateCoversTheLastSecondOnly) {
  stream(5s);
  const auto last = stream(2s);
  EXPECT_NEAR(stats_.rate(last), 160.0, 1.0);
}

TEST_F(StatsAtOneSixty, RateFallsToZeroWhenTheStreamStops) {
  const auto last = stream(3s);
  EXPECT_NEAR(stats_.rate(last + 500ms), 80.0, 2.0);
  EXPECT_EQ(stats_.rate(last + 1001ms), 0.0);
}

TEST(Stats, MinimumMeanAndMaximum) {
  Stats stats;
  for (const std::uint16_t value : {std::uint16_t{500}, std::uint16_t{20}, std::uint16_t{3276}, std::uint16_t{400}}) stats.add(Clock::now(), value);
  EXPECT_EQ(stats.min(), 20);
  EXPECT_EQ(stats.max(), 3276);
  EXPECT_DOUBLE_EQ(stats.mean(), 1049.0);
  EXPECT_EQ(stats.last(), 400);
}

TEST(Stats, SparklineSpansItsOwnRangeOverTheLastForty) {
  Stats stats;
  for (int i = 0; i < 50; ++i) stats.add(Clock::now(), 3000);  // pushed out by what follows
  for (int i = 0; i < 32; ++i) stats.add(Clock::now(), 700);
  for (std::uint16_t value = 0; value <= 700; value += 100) stats.add(Clock::now(), value);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "█";
  expected += "▁▂▃▄▅▆▇█";
  EXPECT_EQ(stats.sparkline(), expected);
}

TEST(Stats, FlatSparklineSitsInTheMiddle) {
  Stats stats;
  for (int i = 0; i < 3; ++i) stats.add(Clock::now(), 7);
  EXPECT_EQ(stats.sparkline(), "▄▄▄");
}

TEST(Stats, SparklineOfFewerBarsShowsTheLatestOnTheirOwnRange) {
  Stats stats;
  for (std::uint16_t value = 0; value < 40; ++value) stats.add(Clock::now(), value < 36 ? std::uint16_t{0} : value);
  EXPECT_EQ(stats.sparkline(4), "▁▃▆█");
  EXPECT_EQ(stats.sparkline(0), "");
}

// Columns a line takes on a terminal: one per character, the bars included.
std::size_t display_width(const std::string& line) {
  std::size_t width = 0;
  for (const char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;  // not a continuation byte
  return width;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The status at a terminal's width: no line reaches the last column, so
// none wraps and the redraw in place never scrolls; the reading stays.
struct StatusCase {
  const char* name;
  std::size_t columns;
  std::uint64_t bad_lines;
  const char* first_line;  // nullptr: only its start is checked
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusWidths : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusWidths, FitBelowTheLastColumn) {
  const auto& c = GetParam();
  Stats stats;
  Clock::time_point time;
  for (int i = 0; i < 200; ++i) {
    time = Clock::time_point(100s) + i * std::chrono::microseconds(6250);  // 160 lines/s
    stats.add(time, i % 2 == 0 ? 0 : 3276);
  }
  const auto lines = lines_of(status_text(stats, c.bad_lines, 3.3, time, c.columns));
  ASSERT_EQ(lines.size(), 2U);
  for (const auto& line : lines) {
    EXPECT_LT(display_width(line), c.columns) << line;
  }
  EXPECT_TRUE(lines[0].starts_with("3276") || lines[0].starts_with(" 3276") || c.columns <= 4) << lines[0];
  if (c.first_line != nullptr) {
    EXPECT_EQ(lines[0], c.first_line);
  }
  EXPECT_EQ(display_width(lines[1]), std::min<std::size_t>(c.columns - 1, Stats::sparkline_length));
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusWidths,
    ::testing::Values(
        StatusCase{"Wide", 132, 0, " 3276  3.3000 V   min 0  mean 1638.0  max 3276    160.0 lines/s   0 bad"},
        StatusCase{"Eighty", 80, 0, " 3276  3.3000 V   min 0  mean 1638.0  max 3276    160.0 lines/s   0 bad"},
        StatusCase{"SeventyWithManyBadLines", 70, 12345678, "3276 3.3000 V  min 0 mean 1638.0 max 3276  160.0/s  12345678 bad"},
        StatusCase{"Forty", 40, 0, "3276 3.3000 V  160.0 lines/s  0 bad"},
        StatusCase{"FortyWithManyBadLines", 40, 1234567890, "3276 3.3000 V  160.0/s  1234567890 bad"},
        StatusCase{"Twenty", 20, 0, "3276 3.300 V"},
        StatusCase{"Three", 3, 0, "32"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Status, WaitingFitsToo) {
  for (const std::size_t columns : {80U, 40U, 20U}) {
    const auto text = status_text(Stats{}, 7, 3.3, Clock::time_point(100s), columns);
    EXPECT_EQ(text, columns >= 40 ? "waiting for readings   7 bad lines\n" : "waiting  7 bad\n") << columns;
  }
}

// The closing summary: whole on one line for a script, broken between
// figures on a terminal so that no line reaches the last column, and never
// a word lost.
struct SummaryCase {
  const char* name;
  std::optional<std::size_t> columns;  // nullopt: stderr is no terminal
  std::vector<std::string> figures;
  const char* text;
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.name; }

class SummaryWidths : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryWidths, BreakBetweenFiguresBelowTheLastColumn) {
  const auto& c = GetParam();
  const auto text = summary_text(c.figures, c.columns);
  EXPECT_EQ(text, c.text);
  std::string joined;
  for (const auto& line : lines_of(text)) {
    if (c.columns && *c.columns >= 20) {
      EXPECT_LT(line.size(), *c.columns) << line;
    }
    joined += (joined.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  EXPECT_EQ(joined + "\n", summary_text(c.figures)) << "the same words in the same order";
}

const std::vector<std::string> rated{"3748 readings", "0 bad lines", "178.5 lines/s over 21.00 s"};
const std::vector<std::string> with_gaps{"3748 readings", "12 bad lines", "178.5 lines/s over 21.00 s", "2 gaps"};
const std::vector<std::string> too_short{"1000 readings", "0 bad lines", "over 0.31 s", "too short for a rate"};

INSTANTIATE_TEST_SUITE_P(
    Summary, SummaryWidths,
    ::testing::Values(
        SummaryCase{"NoTerminal", std::nullopt, with_gaps,
                    "adcmon: 3748 readings, 12 bad lines, 178.5 lines/s over 21.00 s, 2 gaps\n"},
        SummaryCase{"Wide", 132, with_gaps, "adcmon: 3748 readings, 12 bad lines, 178.5 lines/s over 21.00 s, 2 gaps\n"},
        SummaryCase{"OneColumnToSpare", 63, rated, "adcmon: 3748 readings, 0 bad lines, 178.5 lines/s over 21.00 s\n"},
        SummaryCase{"ReachingTheLastColumn", 62, rated,
                    "adcmon: 3748 readings, 0 bad lines,\n        178.5 lines/s over 21.00 s\n"},
        SummaryCase{"Forty", 40, rated, "adcmon: 3748 readings, 0 bad lines,\n        178.5 lines/s over 21.00 s\n"},
        SummaryCase{"FortyTooShortForARate", 40, too_short,
                    "adcmon: 1000 readings, 0 bad lines,\n        over 0.31 s,\n        too short for a rate\n"},
        SummaryCase{"FortyWithGaps", 40, with_gaps,
                    "adcmon: 3748 readings, 12 bad lines,\n        178.5 lines/s over 21.00 s,\n        2 gaps\n"},
        // A figure longer than a line of its own is broken between its words.
        SummaryCase{"Thirty", 30, with_gaps,
                    "adcmon: 3748 readings,\n        12 bad lines,\n        178.5 lines/s over\n        21.00 s, 2 gaps\n"},
        SummaryCase{"Twenty", 20, rated,
                    "adcmon: 3748\n        readings,\n        0 bad\n        lines,\n        178.5\n        lines/s\n"
                    "        over 21.00\n        s\n"},
        // Narrower than a word: a word a line, whole.
        SummaryCase{"Five", 5, rated,
                    "adcmon: 3748\n        readings,\n        0\n        bad\n        lines,\n        178.5\n"
                    "        lines/s\n        over\n        21.00\n        s\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The width from the terminal itself, else $COLUMNS, else 80.
struct ColumnsCase {
  const char* name;
  unsigned short terminal;  // 0: not a terminal (a pipe)
  const char* columns_variable;  // nullptr: unset
  std::size_t columns;
};

void PrintTo(const ColumnsCase& c, std::ostream* out) { *out << c.name; }

class TerminalColumns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(TerminalColumns, ComeFromTheTerminalThenTheEnvironment) {
  const auto& c = GetParam();
  std::optional<std::string> saved;
  if (const char* old = ::getenv("COLUMNS")) saved = old;
  if (c.columns_variable != nullptr) {
    ::setenv("COLUMNS", c.columns_variable, 1);
  } else {
    ::unsetenv("COLUMNS");
  }
  int fd = -1;
  int other = -1;
  if (c.terminal > 0) {
    fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const winsize size{24, c.terminal, 0, 0};
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fd = fds[1];
    other = fds[0];
  }
  EXPECT_EQ(terminal_columns(fd), c.columns);
  ::close(fd);
  if (other >= 0) ::close(other);
  if (saved) {
    ::setenv("COLUMNS", saved->c_str(), 1);
  } else {
    ::unsetenv("COLUMNS");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Status, TerminalColumns,
    ::testing::Values(ColumnsCase{"TerminalOfForty", 40, "100", 40}, ColumnsCase{"PipeWithColumns", 0, "50", 50},
                      ColumnsCase{"PipeWithoutColumns", 0, nullptr, 80},
                      ColumnsCase{"PipeWithColumnsNotANumber", 0, "wide", 80},
                      ColumnsCase{"PipeWithColumnsZero", 0, "0", 80}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RingBuffer, KeepsTheNewestInOrder) {
  RingBuffer<int> ring(3);
  for (int i = 1; i <= 7; ++i) ring.push(i);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0], 5);
  EXPECT_EQ(ring[1], 6);
  EXPECT_EQ(ring[2], 7);
  EXPECT_EQ(ring.newest(), 7);
}

TEST(CsvTime, Iso8601UtcWithMicroseconds) {
  using namespace std::chrono;
  const auto time = sys_days(2026y / December / 22) + 3h + 4min + 5s + 123456us;
  EXPECT_EQ(iso8601_utc(time), "2026-12-22T03:04:05.123456Z");
  EXPECT_EQ(iso8601_utc(sys_days(1970y / January / 1) + 7us), "1970-01-01T00:00:00.000007Z");
}

struct AxisCase {
  double lo, hi;            // of the readings
  double axis_lo, axis_hi;  // of the axis
};

std::ostream& operator<<(std::ostream& out, const AxisCase& c) { return out << c.lo << " to " << c.hi; }

class ValueAxis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(ValueAxis, EndsAtFullScaleOrTheNextTick) {
  const auto axis = Axis::for_values(GetParam().lo, GetParam().hi);
  EXPECT_DOUBLE_EQ(axis.lo, GetParam().axis_lo);
  EXPECT_DOUBLE_EQ(axis.hi, GetParam().axis_hi);
}

INSTANTIATE_TEST_SUITE_P(Readings, ValueAxis,
                         ::testing::Values(AxisCase{0, 3276, 0, 3276},       // not 4000
                                           AxisCase{1638, 3276, 1500, 3276}, // not 3500
                                           AxisCase{100, 200, 100, 200},
                                           AxisCase{5, 15, 4, 16},
                                           AxisCase{0, 4444, 0, 5000}));    // beyond full scale: shown

TEST(PlotTitle, NamesTheDeviceTheCountAndTheStart) {
  using namespace std::chrono;
  const auto start = sys_days(2026y / December / 22) + 3h + 4min + 5s + 600ms;
  EXPECT_EQ(plot_title("/dev/ttyACM0", start, 42), "adcmon: /dev/ttyACM0, 42 readings from 2026-12-22 03:04:05 UTC");
}

}  // namespace
}  // namespace adcmon
