// The statistics behind the live status, the history kept for the plot, the
// plot's value axis and title, and the CSV's time format.
#include <gtest/gtest.h>

#include <chrono>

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
  for (const std::uint16_t value : {500, 20, 3276, 400}) stats.add(Clock::now(), value);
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
