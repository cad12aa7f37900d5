#include "pin_drive.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace vboard {
namespace {

TEST(Switches, AreSw1OnPf4AndSw2OnPf0) {
  EXPECT_TRUE(is_switch({'F', 4}));
  EXPECT_TRUE(is_switch({'F', 0}));
  EXPECT_FALSE(is_switch({'F', 1}));
  EXPECT_EQ(drive_for({'F', 4}, true), Gpio::Drive::open) << "released";
  EXPECT_EQ(drive_for({'F', 4}, false), Gpio::Drive::low) << "pressed";
  EXPECT_EQ(drive_for({'B', 4}, true), Gpio::Drive::high);
}

struct GoodPin {
  const char* name;
  const char* text;
  PinSetting setting;
};

void PrintTo(const GoodPin& g, std::ostream* os) { *os << g.name; }

class GoodPinTest : public testing::TestWithParam<GoodPin> {};

TEST_P(GoodPinTest, Parses) { EXPECT_EQ(parse_pin_setting(GetParam().text), GetParam().setting); }

INSTANTIATE_TEST_SUITE_P(Settings, GoodPinTest, testing::Values(
    GoodPin{"Pf4LowFromTheStart", "PF4=0", {{'F', 4}, false, 0}},
    GoodPin{"Pf4LowAtAQuarterSecond", "PF4=0@0.25", {{'F', 4}, false, ticks_from_seconds(0.25)}},
    GoodPin{"Pb7HighAtTwoSeconds", "PB7=1@2", {{'B', 7}, true, ticks_from_seconds(2)}},
    GoodPin{"Pa0HighAtZero", "PA0=1@0", {{'A', 0}, true, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadPin {
  const char* text;
  const char* complaint;
};

void PrintTo(const BadPin& b, std::ostream* os) { *os << '"' << b.text << '"'; }

class BadPinTest : public testing::TestWithParam<BadPin> {};

TEST_P(BadPinTest, IsRejectedNamingTheOptionThePartAndTheForm) {
  try {
    parse_pin_setting(GetParam().text);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("--pin \"" + std::string(GetParam().text).substr(0, 40) + "\": ", 0), 0U) << message;
    EXPECT_NE(message.find(GetParam().complaint), std::string::npos) << message;
    EXPECT_NE(message.find(pin_forms()), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, BadPinTest, testing::Values(
    BadPin{"PF4", "missing '='"},
    BadPin{"PF5=1", "\"PF5\" is not a pin of this part"},
    BadPin{"PE6=1", "\"PE6\" is not a pin of this part"},
    BadPin{"SW1=0", "\"SW1\" is not a pin"},
    BadPin{"PF4=2", "level \"2\" is not 0 or 1"},
    BadPin{"PF4=", "level \"\""},
    BadPin{"PF4=high", "level \"high\""},
    BadPin{"PF4=0@", "time \"\" is not a number of seconds"},
    BadPin{"PF4=0@-1", "time \"-1\""},
    BadPin{"PF4=0@1s", "time \"1s\""},
    BadPin{"PF4=0@nan", "time \"nan\""}));

TEST(PinDriver, DrivesAtItsTimesAndSwitchesOnlyPullDown) {
  Scheduler scheduler;
  Gpio port_f('F');
  Gpio port_b('B');
  const auto port = [&](char p) -> Gpio& { return p == 'F' ? port_f : port_b; };
  const PinDriver driver(scheduler, port,
                         {parse_pin_setting("PF4=0@0.25"), parse_pin_setting("PF4=1@0.5"), parse_pin_setting("PB2=1@0.5")});
  port_f.write(0x51C, 0x10, 0);  // GPIODEN
  port_f.write(0x510, 0x10, 0);  // GPIOPUR: SW1 released reads high
  EXPECT_TRUE(port_f.pin_level(4));
  scheduler.run_until(ticks_from_seconds(0.25) - 1);
  EXPECT_TRUE(port_f.pin_level(4));
  scheduler.run_until(ticks_from_seconds(0.25));
  EXPECT_FALSE(port_f.pin_level(4)) << "pressed";
  scheduler.run_until(ticks_from_seconds(0.5));
  EXPECT_TRUE(port_f.pin_level(4)) << "released";
  EXPECT_TRUE(port_b.pin_level(2)) << "an ordinary pin driven high";
  port_f.write(0x510, 0, 0);
  EXPECT_FALSE(port_f.pin_level(4)) << "a released switch without the pull-up floats";
  EXPECT_EQ(scheduler.next(), never);
}

}  // namespace
}  // namespace vboard
