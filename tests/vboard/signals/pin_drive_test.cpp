#include "pin_drive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
  const char* text;
  PinSetting setting;
};

void PrintTo(const GoodPin& g, std::ostream* os) { *os << '"' << g.text << '"'; }

class GoodPinTest : public testing::TestWithParam<GoodPin> {};

TEST_P(GoodPinTest, Parses) { EXPECT_EQ(parse_pin_setting(GetParam().text), GetParam().setting); }

INSTANTIATE_TEST_SUITE_P(Settings, GoodPinTest, testing::Values(
    GoodPin{"PF4=0", {{'F', 4}, false, 0}},
    GoodPin{"PF4=0@0.25", {{'F', 4}, false, ticks_from_seconds(0.25)}},
    GoodPin{"PB7=1@2", {{'B', 7}, true, ticks_from_seconds(2)}},
    GoodPin{"PA0=1@0", {{'A', 0}, true, 0}}));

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

// A board with nothing on its analog inputs, its ports written directly.
class PinDriverTest : public testing::Test {
 protected:
  struct Open final : AnalogInput {
    std::optional<std::uint16_t> sample(Ticks) override { return 0; }
  };
  Open input;
  Board board{input};
  Gpio& port_a = board.port('A');
  Gpio& port_b = board.port('B');
  Gpio& port_f = board.port('F');
};

TEST_F(PinDriverTest, DrivesAtItsTimesAndSwitchesOnlyPullDown) {
  const PinDriver driver(
      board, {parse_pin_setting("PF4=0@0.25"), parse_pin_setting("PF4=1@0.5"), parse_pin_setting("PB2=1@0.5")},
      [](const std::string& what, Ticks) { ADD_FAILURE() << "refused: " << what; });
  port_f.write(0x51C, 0x10, 0);  // GPIODEN
  port_f.write(0x510, 0x10, 0);  // GPIOPUR: SW1 released reads high
  EXPECT_TRUE(port_f.pin_level(4));
  board.advance(ticks_from_seconds(0.25) - 1);
  EXPECT_TRUE(port_f.pin_level(4));
  board.advance(ticks_from_seconds(0.25));
  EXPECT_FALSE(port_f.pin_level(4)) << "pressed";
  board.advance(ticks_from_seconds(0.5));
  EXPECT_TRUE(port_f.pin_level(4)) << "released";
  EXPECT_TRUE(port_b.pin_level(2)) << "an ordinary pin driven high";
  port_f.write(0x510, 0, 0);
  EXPECT_FALSE(port_f.pin_level(4)) << "a released switch without the pull-up floats";
  EXPECT_EQ(board.next_event(), never);
}

// A pin the firmware drives, as a GPIO output or as U0Tx, is refused at the
// setting's time and left as the firmware drives it; one it hands to another
// peripheral (PF3), or to a peripheral's input (PA0 as U0Rx), is not.
TEST_F(PinDriverTest, RefusesAPinTheFirmwareDrives) {
  std::vector<std::string> refusals;
  const PinDriver driver(board,
                         {parse_pin_setting("PF2=0@0.25"), parse_pin_setting("PF1=1@0.5"), parse_pin_setting("PF3=1@0.5"),
                          parse_pin_setting("PA1=0@0.75"), parse_pin_setting("PA0=0@0.75")},
                         [&](const std::string& what, Ticks when) { refusals.push_back(what + " " + std::to_string(when)); });
  port_f.write(0x51C, 0x0E, 0);  // GPIODEN: PF1-PF3
  port_f.write(0x400, 0x0E, 0);  // GPIODIR: outputs
  port_f.write(0x420, 0x08, 0);  // GPIOAFSEL: PF3 to a peripheral
  port_f.write(0x52C, 0x7000, 0);  // GPIOPCTL: PF3's function 7
  port_f.write(0x3FC, 0x04, 0);  // GPIODATA: PF2 high, PF1 low
  port_a.write(0x51C, 0x03, 0);  // GPIODEN: PA0, PA1
  port_a.write(0x510, 0x03, 0);  // GPIOPUR: both idle high
  port_a.write(0x420, 0x03, 0);  // GPIOAFSEL
  port_a.write(0x52C, 0x11, 0);  // GPIOPCTL: U0Rx, U0Tx
  board.advance(ticks_from_seconds(1));
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "--pin PF2=0@0.25: PF2 is an output the firmware drives (GPIODIR set) " +
                              std::to_string(ticks_from_seconds(0.25)),
                          "--pin PF1=1@0.5: PF1 is an output the firmware drives (GPIODIR set) " +
                              std::to_string(ticks_from_seconds(0.5)),
                          "--pin PA1=0@0.75: PA1 carries U0Tx, which the firmware drives (GPIOAFSEL, GPIOPCTL) " +
                              std::to_string(ticks_from_seconds(0.75))}));
  EXPECT_TRUE(port_f.pin_level(2)) << "still the firmware's level";
  EXPECT_FALSE(port_f.pin_level(1));
  EXPECT_TRUE(port_a.pin_level(1)) << "U0Tx left to its pull";
  EXPECT_FALSE(port_a.pin_level(0)) << "U0Rx driven";
}

}  // namespace
}  // namespace vboard
