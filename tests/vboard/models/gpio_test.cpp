// GPIO ports: the lock and commit registers, the data register's address
// mask, input levels and the listeners, sized accesses, the interrupt
// detector, the pads and the LaunchPad's switches, the AHB aperture.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "board_fixture.h"

namespace models_test {
namespace {

class GpioTest : public BoardTest {
 protected:
  void SetUp() override { enable_clocks(); }
};

TEST_F(GpioTest, CommitRegisterChangesOnlyWhileUnlocked) {
  write(port_f + GPIOCR, 0xFF);
  EXPECT_EQ(read(port_f + GPIOCR), 0xFEU) << "locked";
  write(port_f + GPIOLOCK, unlock_key);
  EXPECT_EQ(read(port_f + GPIOLOCK), 0U);
  write(port_f + GPIOCR, 0xFF);
  EXPECT_EQ(read(port_f + GPIOCR), 0xFFU);
  EXPECT_EQ(read(port_f + GPIOLOCK), 1U) << "the write to GPIOCR locks again";
  write(port_f + GPIOCR, 0xFE);
  EXPECT_EQ(read(port_f + GPIOCR), 0xFFU) << "a second change needs the key again";
  write(port_f + GPIOLOCK, unlock_key);
  write(port_f + GPIOLOCK, 0x1234);
  EXPECT_EQ(read(port_f + GPIOLOCK), 1U) << "any other value locks";
  write(port_f + GPIOCR, 0x00);
  EXPECT_EQ(read(port_f + GPIOCR), 0xFFU);
}

struct CommitCase {
  const char* name;
  std::uint32_t port;
  std::uint32_t stored;
  std::uint32_t reads;
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitTest : public GpioTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(CommitTest, FixedCommitBitsStaySet) {
  const auto& c = GetParam();
  write(c.port + GPIOLOCK, unlock_key);
  write(c.port + GPIOCR, c.stored);
  EXPECT_EQ(read(c.port + GPIOCR), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Ports, CommitTest,
                         ::testing::Values(CommitCase{"PortA", port_a, 0x03, 0xFF}, CommitCase{"PortE", port_e, 0x00, 0xFF},
                                           CommitCase{"PortFClear", port_f, 0x00, 0xFE},
                                           CommitCase{"PortFCommitPF0", port_f, 0x01, 0xFF},
                                           CommitCase{"PortCJtagPins", port_c, 0x00, 0xF0},
                                           CommitCase{"PortCCommitPC2", port_c, 0x04, 0xF4},
                                           CommitCase{"PortDPD7", port_d, 0x00, 0x7F}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// PF0 uncommitted: GPIOCR guards its GPIOAFSEL, GPIOPUR, GPIOPDR and GPIODEN
// bits; its GPIOAMSEL bit, GPIOPCTL field and GPIODIR bit take stores anyway.
struct GuardCase {
  const char* name;
  std::uint32_t offset;
  std::uint32_t stored;
  std::uint32_t reads_uncommitted;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class CommitGuardTest : public GpioTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(CommitGuardTest, UncommittedPinKeepsOnlyTheGuardedRegisters) {
  const auto& c = GetParam();
  write(port_f + c.offset, c.stored);
  EXPECT_EQ(read(port_f + c.offset), c.reads_uncommitted);
  write(port_f + GPIOLOCK, unlock_key);
  write(port_f + GPIOCR, 0xFF);
  write(port_f + c.offset, c.stored);
  EXPECT_EQ(read(port_f + c.offset), c.stored) << "committed";
}

INSTANTIATE_TEST_SUITE_P(
    Registers, CommitGuardTest,
    ::testing::Values(GuardCase{"Den", GPIODEN, 0xFF, 0xFE}, GuardCase{"Afsel", GPIOAFSEL, 0xFF, 0xFE},
                      GuardCase{"Pur", GPIOPUR, 0xFF, 0xFE}, GuardCase{"Pdr", GPIOPDR, 0xFF, 0xFE},
                      GuardCase{"Amsel", GPIOAMSEL, 0xFF, 0xFF}, GuardCase{"Pctl", GPIOPCTL, 0xFFFF'FFFF, 0xFFFF'FFFF},
                      GuardCase{"Dir", GPIODIR, 0x01, 0x01}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpioTest, PullAndDriveSelectionsExcludeEachOther) {
  write(port_a + GPIOPUR, 0x0F);
  write(port_a + GPIOPDR, 0x03);
  EXPECT_EQ(read(port_a + GPIOPUR), 0x0CU);
  EXPECT_EQ(read(port_a + GPIOPDR), 0x03U);
  write(port_a + GPIODR8R, 0x01);
  EXPECT_EQ(read(port_a + GPIODR2R), 0xFEU);
  EXPECT_EQ(read(port_a + GPIODR8R), 0x01U);
}

struct MaskCase {
  std::uint32_t offset;
  std::uint32_t reads;  // with the latch at 0xAA, all pins outputs
};

TEST_F(GpioTest, DataAddressBitsSelectThePinsRead) {
  write(port_f + GPIODIR, 0xFF);
  write(port_f + GPIODEN, 0xFF);
  write(port_f + GPIODATA_all, 0xAA);
  for (const auto& c : {MaskCase{0x3FC, 0xAA}, MaskCase{0x008, 0x02}, MaskCase{0x004, 0x00}, MaskCase{0x00C, 0x02},
                        MaskCase{0x200, 0x80}, MaskCase{0x000, 0x00}}) {
    EXPECT_EQ(read(port_f + c.offset), c.reads) << std::hex << c.offset;
  }
}

TEST_F(GpioTest, DataWriteReachesOnlyTheMaskedPins) {
  write(port_f + GPIODIR, 0xFF);
  write(port_f + GPIODEN, 0xFF);
  write(port_f + GPIODATA_all, 0x00);
  write(port_f + 0x008, 0xFF);
  EXPECT_EQ(read(port_f + GPIODATA_all), 0x02U);
  write(port_f + 0x030, 0x00);  // pins 2 and 3
  write(port_f + 0x3FC, 0xF0);
  write(port_f + 0x00C, 0x01);  // pins 0 and 1
  EXPECT_EQ(read(port_f + GPIODATA_all), 0xF1U);
}

TEST_F(GpioTest, InputPinsReadTheirLevelOnlyWithTheDigitalBuffer) {
  auto& port = board.port_f();
  write(port_f + GPIODIR, 0x0F);
  write(port_f + GPIODATA_all, 0xFF);
  port.set_input_level(4, true, now);
  port.set_input_level(5, true, now);
  EXPECT_EQ(read(port_f + GPIODATA_all), 0x0FU) << "no digital buffer on the inputs yet";
  write(port_f + GPIODEN, 0x1F);
  EXPECT_EQ(read(port_f + GPIODATA_all), 0x1FU) << "PF4 high and enabled, PF5 high but not enabled, latch bits 4-7 unseen";
  EXPECT_FALSE(port.output_level(4));
  EXPECT_TRUE(port.output_level(3));
  EXPECT_THROW(port.set_input_level(8, true, now), std::out_of_range);
}

struct Change {
  unsigned pin;
  bool level;
  Ticks time;
  bool operator==(const Change&) const = default;
};

TEST_F(GpioTest, ListenerHearsEachDrivenLevelChangeOnce) {
  std::vector<Change> changes;
  board.port_f().on_output_change = [&](unsigned pin, bool level, Ticks time) { changes.push_back({pin, level, time}); };
  at(10_clk);
  write(port_f + GPIODIR, 0x06);
  write(port_f + GPIODEN, 0x06);
  write(port_f + GPIODATA_all, 0x02);
  at(20_clk);
  write(port_f + GPIODATA_all, 0x02);  // no change
  write(port_f + 0x008, 0x00);
  write(port_f + GPIODATA_all, 0x10);  // PF4 is an input: not driven
  at(30_clk);
  write(port_f + GPIODIR, 0x16);
  write(port_f + GPIODEN, 0x16);  // now PF4 drives its latched high
  write(port_f + GPIOAFSEL, 0x10);  // handed to a peripheral: no longer ours
  write(port_f + GPIODATA_all, 0x00);
  EXPECT_EQ(changes, (std::vector<Change>{{1, true, 10_clk}, {1, false, 20_clk}, {4, true, 30_clk}}));
}

TEST_F(GpioTest, AnalogInputNeedsTheDigitalBufferOff) {
  auto& port = board.port_e();
  write(port_e + GPIODEN, 0x08);
  write(port_e + GPIOAMSEL, 0x08);
  EXPECT_FALSE(port.is_analog(3));
  write(port_e + GPIODEN, 0x00);
  EXPECT_TRUE(port.is_analog(3));
  EXPECT_FALSE(port.is_analog(2));
  write(port_e + GPIOAFSEL, 0x08);
  EXPECT_EQ(port.alternate_function(3), 0U) << "GPIOPCTL is 0 on port E";
}


TEST_F(GpioTest, ProtectedPinsKeepTheirResetFunctionUntilCommitted) {
  // PC0-3 are the JTAG/SWD pins: alternate function 1, digital, pulled up.
  EXPECT_EQ(read(port_c + GPIOAFSEL), 0x0FU);
  EXPECT_EQ(read(port_c + GPIODEN), 0x0FU);
  EXPECT_EQ(read(port_c + GPIOPUR), 0x0FU);
  EXPECT_EQ(read(port_c + GPIOPCTL), 0x1111U);
  write(port_c + GPIOAFSEL, 0xF0);
  write(port_c + GPIOPCTL, 0);
  EXPECT_EQ(read(port_c + GPIOAFSEL), 0xFFU) << "PC4-7 take it, PC0-3 keep JTAG";
  EXPECT_EQ(read(port_c + GPIOPCTL), 0U) << "GPIOCR does not guard GPIOPCTL";
  // PD7 likewise keeps GPIODEN until unlocked and committed.
  write(port_d + GPIODEN, 0xFF);
  EXPECT_EQ(read(port_d + GPIODEN), 0x7FU);
  write(port_d + GPIOLOCK, unlock_key);
  write(port_d + GPIOCR, 0x80);
  write(port_d + GPIODEN, 0xFF);
  EXPECT_EQ(read(port_d + GPIODEN), 0xFFU);
}

TEST_F(GpioTest, IdentificationRegistersReadTheDataSheetValues) {
  const std::pair<std::uint32_t, std::uint32_t> ids[] = {{0xFD0, 0x00}, {0xFE0, 0x61}, {0xFE4, 0x00}, {0xFE8, 0x18},
                                                         {0xFEC, 0x01}, {0xFF0, 0x0D}, {0xFF4, 0xF0}, {0xFF8, 0x05},
                                                         {0xFFC, 0xB1}};
  for (const auto& [offset, value] : ids) {
    EXPECT_EQ(read(port_b + offset), value) << std::hex << offset;
    write(port_b + offset, 0xFF);
    EXPECT_EQ(read(port_b + offset), value) << "read-only";
  }
}

struct SizedCase {
  const char* name;
  std::uint32_t offset;
  unsigned size;
  std::uint32_t stored;
  std::uint32_t word;  // GPIOPCTL or GPIODATA afterwards
};

void PrintTo(const SizedCase& c, std::ostream* os) { *os << c.name; }

class SizedAccessTest : public GpioTest, public ::testing::WithParamInterface<SizedCase> {};

// Port A's GPIOPCTL starts at 0x00222211; the port's pins are outputs with the latch at 0.
TEST_P(SizedAccessTest, ReachesOnlyItsOwnByteLanes) {
  const auto& c = GetParam();
  write(port_a + GPIODIR, 0xFF);
  write(port_a + GPIODEN, 0xFF);
  const auto stored = board.bus().write(port_a + c.offset, c.stored, now, c.size);
  ASSERT_EQ(stored.result, Access::Result::ok);
  const auto word = c.offset >= GPIOPCTL ? GPIOPCTL : GPIODATA_all;
  EXPECT_EQ(read(port_a + word), c.word);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, SizedAccessTest,
    ::testing::Values(SizedCase{"DataByte", 0x3FC, 1, 0xA5, 0xA5}, SizedCase{"DataByteMasked", 0x00C, 1, 0xFF, 0x03},
                      SizedCase{"DataReservedLane", 0x3FD, 1, 0xFF, 0x00},
                      SizedCase{"DataHalfword", 0x3FC, 2, 0x1234, 0x34},
                      SizedCase{"PctlByte0", 0x52C, 1, 0x77, 0x0022'2277},
                      SizedCase{"PctlByte2", 0x52E, 1, 0x34, 0x0034'2211},
                      SizedCase{"PctlHalfwordHigh", 0x52E, 2, 0x8899, 0x8899'2211}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpioTest, SubWordReadsTakeTheirLaneAndMisalignedOnesAreRefused) {
  EXPECT_EQ(board.bus().read(port_a + GPIOPCTL + 1, now, 1).value, 0x22U);
  EXPECT_EQ(board.bus().read(port_a + GPIOPCTL + 2, now, 2).value, 0x0022U);
  EXPECT_EQ(board.bus().read(port_a + 0xFE0, now, 1).value, 0x61U);
  for (const auto& [offset, size] : {std::pair{GPIOPCTL + 1, 2U}, std::pair{GPIOPCTL + 2, 4U}}) {
    EXPECT_EQ(board.bus().read(port_a + offset, now, size).result, Access::Result::unknown_register);
    EXPECT_EQ(board.bus().write(port_a + offset, 0, now, size).result, Access::Result::unknown_register);
  }
  EXPECT_EQ(read(port_a + GPIOPCTL), 0x0022'2211U) << "a refused store changes nothing";
  write(port_a + GPIOLOCK, unlock_key);
  EXPECT_EQ(read(port_a + GPIOLOCK), 0U);
  board.bus().write(port_a + GPIOLOCK, unlock_key & 0xFF, now, 1);
  EXPECT_EQ(read(port_a + GPIOLOCK), 1U) << "only the whole key in one word unlocks";
}

struct SenseCase {
  const char* name;
  std::uint32_t is, ibe, iev;
  // PF2 driven from outside: low, high, low, high; GPIORIS bit after each.
  bool after_rise, after_fall, after_rise_cleared;  // the last after a GPIOICR write in between
};

void PrintTo(const SenseCase& c, std::ostream* os) { *os << c.name; }

class InterruptSenseTest : public GpioTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(InterruptSenseTest, RawStatusFollowsTheSelectedEdgeOrLevel) {
  const auto& c = GetParam();
  auto& port = board.port_f();
  write(port_f + GPIODEN, 0x04);
  write(port_f + GPIOIS, c.is);
  write(port_f + GPIOIBE, c.ibe);
  write(port_f + GPIOIEV, c.iev);
  write(port_f + GPIOIM, 0x04);
  port.drive(2, vboard::Gpio::Drive::low, now);
  write(port_f + GPIOICR, 0xFF);
  port.drive(2, vboard::Gpio::Drive::high, now);
  EXPECT_EQ((read(port_f + GPIORIS) & 0x04) != 0, c.after_rise) << "after the rise";
  EXPECT_EQ(interrupts.level[30], c.after_rise) << "port F's line";
  port.drive(2, vboard::Gpio::Drive::low, now);
  EXPECT_EQ((read(port_f + GPIORIS) & 0x04) != 0, c.after_fall) << "after the fall";
  write(port_f + GPIOICR, 0x04);
  port.drive(2, vboard::Gpio::Drive::high, now);
  write(port_f + GPIOICR, 0x04);
  EXPECT_EQ((read(port_f + GPIORIS) & 0x04) != 0, c.after_rise_cleared) << "high, after GPIOICR";
  EXPECT_EQ(read(port_f + GPIOMIS), read(port_f + GPIORIS) & 0x04);
}

INSTANTIATE_TEST_SUITE_P(
    Senses, InterruptSenseTest,
    ::testing::Values(SenseCase{"RisingEdge", 0, 0, 0x04, true, true, false},
                      SenseCase{"FallingEdge", 0, 0, 0, false, true, false},
                      SenseCase{"BothEdges", 0, 0x04, 0, true, true, false},
                      SenseCase{"HighLevel", 0x04, 0, 0x04, true, false, true},
                      SenseCase{"LowLevel", 0x04, 0, 0, false, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpioTest, DetectorSeesPinsOnlyThroughTheDigitalBufferAndTheMaskGatesTheLine) {
  auto& port = board.port_a();
  write(port_a + GPIOIEV, 0x01);  // rising edges
  port.drive(0, vboard::Gpio::Drive::high, now);
  EXPECT_EQ(read(port_a + GPIORIS), 0U) << "GPIODEN clear: no input buffer";
  write(port_a + GPIODEN, 0x01);  // the buffer turns on with the pin high: the detector sees it rise
  EXPECT_EQ(read(port_a + GPIORIS), 0x01U);
  EXPECT_FALSE(interrupts.level[0]) << "GPIOIM clear";
  write(port_a + GPIOIM, 0x01);
  EXPECT_TRUE(interrupts.level[0]);
  EXPECT_EQ(read(port_a + GPIOMIS), 0x01U);
  write(port_a + GPIOICR, 0x01);
  EXPECT_FALSE(interrupts.level[0]);
  // An output's own level reaches the detector too: software can raise it.
  write(port_a + GPIODIR, 0x02);
  write(port_a + GPIODEN, 0x03);
  write(port_a + GPIOIEV, 0x02);
  write(port_a + GPIOIM, 0x02);
  write(port_a + GPIODATA_all, 0x02);
  EXPECT_EQ(read(port_a + GPIORIS), 0x02U);
  EXPECT_EQ(interrupts.raised, (std::vector<unsigned>{0, 0}));
}

TEST_F(GpioTest, EachPortRaisesItsOwnInterruptLine) {
  const std::pair<std::uint32_t, unsigned> ports[] = {{port_a, 0}, {port_b, 1}, {port_c, 2},
                                                      {port_d, 3}, {port_e, 4}, {port_f, 30}};
  for (const auto& [base, irq] : ports) {
    write(base + GPIODIR, 0x10);
    write(base + GPIODEN, 0x10);
    write(base + GPIOIEV, 0x10);
    write(base + GPIOIM, 0x10);
    write(base + GPIODATA_all, 0x10);
  }
  EXPECT_EQ(interrupts.raised, (std::vector<unsigned>{0, 1, 2, 3, 4, 30}));
}

struct PadCase {
  const char* name;
  std::uint32_t pur, pdr;
  vboard::Gpio::Drive drive;
  bool level;
};

void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class PadTest : public GpioTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(PadTest, AnInputReadsTheOutsideElseItsPull) {
  const auto& c = GetParam();
  write(port_b + GPIODEN, 0x01);
  write(port_b + GPIOPUR, c.pur);
  write(port_b + GPIOPDR, c.pdr);
  board.port('B').drive(0, c.drive, now);
  EXPECT_EQ(read(port_b + GPIODATA_all), c.level ? 1U : 0U);
  EXPECT_EQ(board.port('B').pin_level(0), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Pads, PadTest,
    ::testing::Values(PadCase{"FloatingReadsLow", 0, 0, vboard::Gpio::Drive::open, false},
                      PadCase{"PullUp", 1, 0, vboard::Gpio::Drive::open, true},
                      PadCase{"PullDown", 0, 1, vboard::Gpio::Drive::open, false},
                      PadCase{"DrivenLowOverPullUp", 1, 0, vboard::Gpio::Drive::low, false},
                      PadCase{"DrivenHighOverPullDown", 0, 1, vboard::Gpio::Drive::high, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpioTest, OpenDrainOutputOnlyPullsLow) {
  write(port_b + GPIODIR, 0x01);
  write(port_b + GPIODEN, 0x01);
  write(port_b + GPIOODR, 0x01);
  write(port_b + GPIODATA_all, 0x01);
  EXPECT_FALSE(board.port('B').pin_level(0)) << "released, nothing pulls it up";
  write(port_b + GPIOPUR, 0x01);
  EXPECT_TRUE(board.port('B').pin_level(0));
  write(port_b + GPIODATA_all, 0x00);
  EXPECT_FALSE(board.port('B').pin_level(0));
}

TEST_F(GpioTest, PinChangeListenerHearsEveryPinOfThePortWithItsTime) {
  std::vector<std::tuple<char, unsigned, bool, Ticks>> changes;
  board.port_f().on_pin_change = [&](char port, unsigned pin, bool level, Ticks time) {
    changes.emplace_back(port, pin, level, time);
  };
  at(10_clk);
  write(port_f + GPIOPUR, 0x10);  // SW1 released: PF4 pulled up
  at(20_clk);
  board.port_f().drive(4, vboard::Gpio::Drive::low, now);  // pressed
  write(port_f + GPIODIR, 0x02);
  write(port_f + GPIODEN, 0x12);
  write(port_f + GPIODATA_all, 0x02);  // the red LED on
  EXPECT_EQ(changes, (std::vector<std::tuple<char, unsigned, bool, Ticks>>{
                         {'F', 4, true, 10_clk}, {'F', 4, false, 20_clk}, {'F', 1, true, 20_clk}}));
  EXPECT_EQ(board.port_f().digital_enabled_pins(), 0x12U);
}

TEST_F(BoardTest, AhbApertureAnswersOnlyOnceGpiohbctlSelectsIt) {
  enable_clocks();
  constexpr std::uint32_t port_f_ahb = 0x4005'D000;
  const auto refused = board.bus().read(port_f_ahb + GPIODIR, now);
  EXPECT_EQ(refused.result, Access::Result::unknown_register);
  EXPECT_EQ(refused.device, "GPIOF AHB");
  EXPECT_EQ(refused.register_name, "GPIODIR");

  write(GPIOHBCTL, read(GPIOHBCTL) | 0x20);  // port F on the AHB
  write(port_f_ahb + GPIODIR, 0x0E);
  EXPECT_EQ(read(port_f_ahb + GPIODIR), 0x0EU);
  EXPECT_EQ(board.bus().read(port_f + GPIODIR, now).result, Access::Result::unknown_register)
      << "the APB aperture is closed meanwhile";
  EXPECT_EQ(read(port_a + GPIODIR), 0U) << "port A stays on the APB";
  write(GPIOHBCTL, read(GPIOHBCTL) & ~0x20U);
  EXPECT_EQ(read(port_f + GPIODIR), 0x0EU) << "one port behind both";
  const auto notices = board.notices();
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].text, "GPIOF: reached on its AHB aperture while GPIOHBCTL puts it on the APB one (0x40025000): "
                             "accesses there are refused");
}

}  // namespace
}  // namespace models_test
