// GPIO ports: the lock and commit registers, the data register's address
// mask, input levels and the output-change listener.
#include <string>
#include <tuple>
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
                                           CommitCase{"PortFCommitPF0", port_f, 0x01, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, UncommittedPinKeepsItsFunctionRegisters) {
  // PF0 uncommitted: each of its function bits (and its GPIOPCTL field) holds.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {GPIODEN, 0xFF, 0xFE}, {GPIOAFSEL, 0xFF, 0xFE}, {GPIOAMSEL, 0xFF, 0xFE},
      {GPIOPUR, 0xFF, 0xFE}, {GPIOPCTL, 0xFFFF'FFFF, 0xFFFF'FFF0},
  };
  for (const auto& [offset, stored, reads] : cases) {
    write(port_f + offset, stored);
    EXPECT_EQ(read(port_f + offset), reads) << std::hex << offset;
  }
  write(port_f + GPIODIR, 0x01);
  EXPECT_EQ(read(port_f + GPIODIR), 0x01U) << "GPIODIR is not guarded";

  write(port_f + GPIOLOCK, unlock_key);
  write(port_f + GPIOCR, 0xFF);
  write(port_f + GPIODEN, 0xFF);
  EXPECT_EQ(read(port_f + GPIODEN), 0xFFU);
}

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
  port.set_input_level(4, true);
  port.set_input_level(5, true);
  EXPECT_EQ(read(port_f + GPIODATA_all), 0x0FU) << "no digital buffer on the inputs yet";
  write(port_f + GPIODEN, 0x1F);
  EXPECT_EQ(read(port_f + GPIODATA_all), 0x1FU) << "PF4 high and enabled, PF5 high but not enabled, latch bits 4-7 unseen";
  EXPECT_FALSE(port.output_level(4));
  EXPECT_TRUE(port.output_level(3));
  EXPECT_THROW(port.set_input_level(8, true), std::out_of_range);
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

}  // namespace
}  // namespace models_test
