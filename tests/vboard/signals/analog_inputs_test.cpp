#include "analog_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vboard {
namespace {

constexpr Ticks at_seconds(double s) { return static_cast<Ticks>(s * static_cast<double>(ticks_per_second)); }

TEST(VoltsToCount, RoundsAndClamps) {
  EXPECT_EQ(volts_to_count(0.0), 0);
  EXPECT_EQ(volts_to_count(3.3), 4095);
  EXPECT_EQ(volts_to_count(1.65), 2048);  // 2047.5 rounds up
  EXPECT_EQ(volts_to_count(1.0), 1241);   // 1240.9
  EXPECT_EQ(volts_to_count(0.0004), 0);   // 0.496
  EXPECT_EQ(volts_to_count(0.0005), 1);   // 0.62
  EXPECT_EQ(volts_to_count(5.0), 4095);
  EXPECT_EQ(volts_to_count(-0.2), 0);
  EXPECT_EQ(volts_to_count(std::numeric_limits<double>::infinity()), 4095);
  EXPECT_EQ(volts_to_count(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(volts_to_count(std::numeric_limits<double>::quiet_NaN()), 0);
}

// The reference is std::round and std::clamp; the halfway counts and their
// neighbours are where a hand-made rounding goes wrong.
TEST(VoltsToCount, IsStdRoundClampedEverywhere) {
  const auto reference = [](double volts) {
    if (std::isnan(volts)) return std::uint16_t{0};
    const double count = std::round(volts / full_scale_volts * max_count);
    return static_cast<std::uint16_t>(std::clamp(count, 0.0, static_cast<double>(max_count)));
  };
  for (int k = -8; k <= 2 * max_count + 8; ++k) {
    const double halfway = (k / 2.0) * full_scale_volts / max_count;
    for (const double volts : {halfway, std::nextafter(halfway, -1.0), std::nextafter(halfway, 5.0)}) {
      ASSERT_EQ(volts_to_count(volts), reference(volts)) << "at " << volts << " V";
    }
  }
}

// The sine's phase keeps floor's bits, below 2^52 periods and above.
TEST(Sine, KeepsTheBitsOfTheFloorFormula) {
  for (const double hz : {0.5, 1.0, 997.0, 1e-3, 3e15}) {
    const auto input = make_analog_input("sine:" + std::to_string(hz));
    for (Ticks t = 0; t < 7200 * ticks_per_second; t = t * 3 + 12345) {
      const double whole = static_cast<double>(t / ticks_per_second) * hz;
      const double rest = static_cast<double>(t % ticks_per_second) * hz / static_cast<double>(ticks_per_second);
      const double sum = (whole - std::floor(whole)) + rest;
      const double volts = full_scale_volts / 2 + full_scale_volts / 2 * std::sin(2 * std::numbers::pi * (sum - std::floor(sum)));
      ASSERT_EQ(input->sample(t), volts_to_count(volts)) << hz << " Hz at tick " << t;
    }
  }
}

struct Reading {
  const char* input;
  double seconds;
  std::uint16_t count;
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.input << " at " << r.seconds << " s"; }

class WaveformTest : public testing::TestWithParam<Reading> {};

TEST_P(WaveformTest, GivesTheCountAtThatTime) {
  const auto input = make_analog_input(GetParam().input);
  EXPECT_EQ(input->sample(at_seconds(GetParam().seconds)), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Inputs, WaveformTest, testing::Values(
    Reading{"const:0", 0, 0},
    Reading{"const:3.3", 12.5, 4095},
    Reading{"const:1.65", 0, 2048},
    Reading{"const:4.2", 0, 4095},   // above the range
    Reading{"const:-1", 0, 0},       // below it
    // Starts at the middle, rising: 30 degrees in, sin = 1/2.
    Reading{"sine:1", 0, 2048},
    Reading{"sine:1", 1.0 / 12, 3071},
    Reading{"sine:1", 0.25, 4095},
    Reading{"sine:1", 0.5, 2048},
    Reading{"sine:1", 0.75, 0},
    Reading{"sine:1", 1000.25, 4095},  // a long run keeps its phase
    Reading{"sine:2,1,2", 0.125, 2482},
    Reading{"sine:2,1,2", 0.375, 1241},
    Reading{"sine:1,-1,5", 0.25, 4095},  // swings past the rails clamp
    Reading{"sine:1,-1,5", 0.75, 0},
    Reading{"sine:0.5", 0.5, 4095},
    Reading{"ramp:2", 0, 0},
    Reading{"ramp:2", 1.0, 2048},
    Reading{"ramp:2", 1.5, 3071},
    Reading{"ramp:2", 2.0, 0},  // starts over
    Reading{"ramp:2", 3.0, 2048},
    Reading{"square:1", 0, 0},
    Reading{"square:1", 0.499, 0},
    Reading{"square:1", 0.5, 4095},
    Reading{"square:1", 0.999, 4095},
    Reading{"square:1", 1.0, 0},
    Reading{"square:1000", 0.0005, 4095},
    Reading{"square:1000", 0.0011, 0}));

TEST(DefaultInput, SweepsTheWholeRangeSlowly) {
  const auto input = make_analog_input(default_input);
  std::uint16_t low = max_count, high = 0;
  int largest_step = 0;
  std::uint16_t last = input->sample(0).value();
  for (Ticks t = 0; t < 4 * ticks_per_second; t += ticks_per_second / 1000) {
    const auto count = input->sample(t).value();
    low = std::min(low, count);
    high = std::max(high, count);
    largest_step = std::max(largest_step, std::abs(count - last));
    last = count;
  }
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, max_count);
  EXPECT_LE(largest_step, 10) << "counts 1 ms apart: a slow sweep changes little";
}

class TraceTest : public testing::TestWithParam<std::pair<double, std::uint16_t>> {
 protected:
  ScratchDir dir;
};

TEST_P(TraceTest, InterpolatesBetweenPoints) {
  const auto file = dir.write("trace.csv",
                              "time_s,volts\n"
                              "0.5,1.0\n"
                              "1.0,2.0\r\n"
                              "\n"
                              "2.0,0\n"
                              "3.0,0\n"
                              "3.0,3.3\n");  // a step
  const auto input = make_analog_input("csv:" + file.string());
  const auto [seconds, count] = GetParam();
  EXPECT_EQ(input->sample(at_seconds(seconds)), count) << "at " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Times, TraceTest, testing::Values(
    std::pair{0.0, 1241},    // before the first point: its value
    std::pair{0.5, 1241},    // on the first
    std::pair{0.75, 1861},   // 1.5 V
    std::pair{1.0, 2482},
    std::pair{1.25, 1861},   // 1.5 V on the way down
    std::pair{2.0, 0},
    std::pair{2.999, 0},
    std::pair{3.0, 4095},    // the step takes the later point
    std::pair{60.0, 4095}));  // after the last: its value

TEST(Trace, NeedsNoHeader) {
  ScratchDir dir;
  const auto input = make_analog_input("csv:" + dir.write("plain.csv", "0,0\n2,3.3\n").string());
  EXPECT_EQ(input->sample(at_seconds(1.0)), 2048);
}

TEST(CountList, GivesEachCountOnceThenEnds) {
  ScratchDir dir;
  const auto file = dir.write("counts.txt", "# captured at the bench\n0\n\n  4095  # top\n17\n");
  const auto input = make_analog_input("counts:" + file.string());
  // Time plays no part: the list is read in order.
  EXPECT_EQ(input->sample(at_seconds(9)), 0);
  EXPECT_EQ(input->sample(0), 4095);
  EXPECT_EQ(input->sample(0), 17);
  EXPECT_EQ(input->sample(at_seconds(10)), std::nullopt);
  EXPECT_EQ(input->sample(at_seconds(11)), std::nullopt);
}

std::vector<std::uint16_t> draw(const std::string& choice, int n) {
  const auto input = make_analog_input(choice);
  std::vector<std::uint16_t> counts;
  for (int i = 0; i < n; ++i) counts.push_back(input->sample(static_cast<Ticks>(i)).value());
  return counts;
}

TEST(Noise, RepeatsForASeedAndCoversTheRange) {
  const auto a = draw("noise:7", 100000);
  EXPECT_EQ(a, draw("noise:7", 100000));
  EXPECT_NE(a, draw("noise:8", 100000));
  EXPECT_LE(*std::max_element(a.begin(), a.end()), max_count);
  EXPECT_GE(*std::max_element(a.begin(), a.end()), max_count - 5);
  EXPECT_LE(*std::min_element(a.begin(), a.end()), 5);
}

TEST(Noise, IsTheSameOnEveryStandardLibrary) {
  // The standard fixes mt19937's 10000th output for the seed 5489: 4123659995.
  EXPECT_EQ(draw("noise:5489", 10000).back(), 4123659995u >> 20);
}

struct BadInput {
  const char* input;
  const char* complaint;
};

void PrintTo(const BadInput& b, std::ostream* os) { *os << '"' << b.input << '"'; }

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, IsRejectedNamingThePartAndTheForms) {
  try {
    make_analog_input(GetParam().input);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(GetParam().complaint), std::string::npos) << message;
    EXPECT_NE(message.find(input_forms), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, testing::Values(
    BadInput{"", "missing ':'"},
    BadInput{"sine", "missing ':'"},
    BadInput{"triangle:1", "unknown kind \"triangle\""},
    BadInput{"const:", "VOLTS \"\" is not a voltage"},
    BadInput{"const:1.2V", "VOLTS \"1.2V\""},
    BadInput{"const:nan", "VOLTS \"nan\""},
    BadInput{"const:1,2", "expected const:VOLTS"},
    BadInput{"sine:0", "HZ \"0\" is not a positive number"},
    BadInput{"sine:-3", "HZ \"-3\""},
    BadInput{"sine:1,0", "expected sine:HZ or sine:HZ,LOW,HIGH"},
    BadInput{"sine:1,x,2", "LOW \"x\""},
    BadInput{"sine:1,0,", "HIGH \"\""},
    BadInput{"sine:1,2,1", "LOW is above HIGH"},
    BadInput{"ramp:0", "SECONDS \"0\""},
    BadInput{"ramp:", "SECONDS \"\""},
    BadInput{"square:inf", "HZ \"inf\""},
    BadInput{"noise:-1", "SEED \"-1\""},
    BadInput{"noise:4294967296", "SEED \"4294967296\""},
    BadInput{"noise:1.5", "SEED \"1.5\""},
    BadInput{"csv:", "missing FILE after csv:"},
    BadInput{"counts:", "missing FILE after counts:"}));

struct BadFile {
  const char* kind;
  const char* contents;
  const char* complaint;  // after the file's name
};

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.kind << " \"" << b.contents << '"'; }

class BadFileTest : public testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, IsRejectedNamingTheFileAndLine) {
  ScratchDir dir;
  const auto file = dir.write("input", GetParam().contents).string();
  try {
    make_analog_input(std::string(GetParam().kind) + ":" + file);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(file + GetParam().complaint), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, testing::Values(
    BadFile{"csv", "time_s,volts\n0,1\nx,2\n", ":3: expected time_s,volts, got \"x,2\""},
    BadFile{"csv", "0,1\n1\n", ":2: expected time_s,volts"},
    BadFile{"csv", "0,1\n1,2,3\n", ":2: expected time_s,volts"},
    BadFile{"csv", "0,1\ntime_s,volts\n", ":2:"},  // a header only comes first
    BadFile{"csv", "0,1\n1,2\n0.5,3\n", ":3: time 0.5 is earlier than the line before"},
    BadFile{"csv", "time_s,volts\n\n", ": no time_s,volts lines"},
    BadFile{"counts", "1\n4096\n", ":2: \"4096\" is not a count 0..4095"},
    BadFile{"counts", "1\n\n# note\n0x10\n", ":4: \"0x10\""},
    BadFile{"counts", "-1\n", ":1: \"-1\""},
    BadFile{"counts", "12 # ok\n1 2\n", ":2: \"1 2\""},
    BadFile{"counts", "# nothing\n\n", ": no counts"}));

TEST(BadFile, MissingFileIsNamed) {
  for (const char* kind : {"csv:", "counts:"}) {
    try {
      make_analog_input(std::string(kind) + "/nonexistent/levels");
      ADD_FAILURE() << kind << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("/nonexistent/levels: No such file or directory"), std::string::npos)
          << e.what();
    }
  }
}


TEST(Channels, PrefixPicksTheChannelAndAin0KeepsItsDefault) {
  ScratchDir dir;
  const auto file = dir.write("a=b.csv", "0,3.3\n");
  const auto inputs = make_analog_inputs({"AIN3=const:1.0", "AIN11=csv:" + file.string()});
  EXPECT_EQ(inputs->sample(3, 0), 1241);
  EXPECT_EQ(inputs->sample(11, 0), 4095);
  EXPECT_EQ(inputs->sample(0, 0), make_analog_input(default_input)->sample(0));
  EXPECT_EQ(inputs->sample(at_seconds(0.5)), 4095) << "one-channel sampling is AIN0's";
  EXPECT_FALSE(inputs->drives(1));
  EXPECT_EQ(inputs->sample(1, 0), 0) << "an open input";
  // A value without a prefix is AIN0's, and a '=' after the kind is the source's own.
  const auto plain = make_analog_inputs({"csv:" + file.string()});
  EXPECT_EQ(plain->sample(0, 0), 4095);
  EXPECT_FALSE(plain->drives(3));
}

struct BadChannel {
  const char* input;
  const char* complaint;
};

void PrintTo(const BadChannel& b, std::ostream* os) { *os << '"' << b.input << '"'; }

class BadChannelTest : public testing::TestWithParam<BadChannel> {};

TEST_P(BadChannelTest, IsRejectedNamingTheOptionAndTheForms) {
  try {
    make_analog_inputs({"AIN2=const:0", GetParam().input});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("--input \"", 0), 0U) << message;
    EXPECT_NE(message.find(GetParam().complaint), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadChannelTest, testing::Values(
    BadChannel{"AIN12=const:1", "channel \"AIN12\" is not AIN0..AIN11 (accepted forms: [AINn=]SOURCE"},
    BadChannel{"AIN=const:1", "channel \"AIN\" is not AIN0..AIN11"},
    BadChannel{"ain3=const:1", "channel \"ain3\""},
    BadChannel{"AIN-1=const:1", "channel \"AIN-1\""},
    BadChannel{"PE3=const:1", "channel \"PE3\""},
    BadChannel{"AIN2=sine:1", "AIN2 is given a source twice"},
    BadChannel{"AIN4=sine:x", "HZ \"x\" is not a positive number"}));

}  // namespace
}  // namespace vboard
