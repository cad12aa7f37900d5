// The memory map as the CPU sees it: reset values of every declared table,
// what the bus reports for addresses no register answers, and the board's
// wiring between models.
#include <string>

#include "board_fixture.h"

namespace models_test {
namespace {

struct ResetCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t value;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetValueTest : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetValueTest, ReadsItsResetValue) {
  const auto& c = GetParam();
  // System control and the core's registers are not gated; reading them first
  // sees them before any clock enable has touched them.
  if (c.address < 0x400F'E000) enable_clocks();
  EXPECT_EQ(read(c.address), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ResetValueTest,
    ::testing::Values(
        ResetCase{"RCGC2", RCGC2, 0}, ResetCase{"RCGCGPIO", RCGCGPIO, 0}, ResetCase{"RCGCUART", RCGCUART, 0},
        ResetCase{"RCGCADC", RCGCADC, 0}, ResetCase{"PRGPIO", PRGPIO, 0}, ResetCase{"PRUART", PRUART, 0},
        ResetCase{"PRADC", PRADC, 0}, ResetCase{"CPUID", 0xE000'ED00, 0x410F'C241}, ResetCase{"CPACR", CPACR, 0},
        ResetCase{"GPIOA_DATA", port_a + GPIODATA_all, 0}, ResetCase{"GPIOA_DIR", port_a + GPIODIR, 0},
        ResetCase{"GPIOA_AFSEL", port_a + GPIOAFSEL, 0}, ResetCase{"GPIOA_DR2R", port_a + GPIODR2R, 0xFF},
        ResetCase{"GPIOA_DEN", port_a + GPIODEN, 0}, ResetCase{"GPIOA_LOCK", port_a + GPIOLOCK, 1},
        ResetCase{"GPIOA_CR", port_a + GPIOCR, 0xFF}, ResetCase{"GPIOA_AMSEL", port_a + GPIOAMSEL, 0},
        ResetCase{"GPIOA_PCTL", port_a + GPIOPCTL, 0x0022'2211}, ResetCase{"GPIOE_CR", port_e + GPIOCR, 0xFF},
        ResetCase{"GPIOE_PCTL", port_e + GPIOPCTL, 0}, ResetCase{"GPIOE_LOCK", port_e + GPIOLOCK, 1},
        ResetCase{"GPIOF_CR", port_f + GPIOCR, 0xFE}, ResetCase{"GPIOF_PCTL", port_f + GPIOPCTL, 0},
        ResetCase{"GPIOF_DEN", port_f + GPIODEN, 0}, ResetCase{"UARTDR", UARTDR, 0}, ResetCase{"UARTRSR", UARTRSR, 0},
        ResetCase{"UARTFR", UARTFR, 0x90}, ResetCase{"UARTIBRD", UARTIBRD, 0}, ResetCase{"UARTFBRD", UARTFBRD, 0},
        ResetCase{"UARTLCRH", UARTLCRH, 0}, ResetCase{"UARTCTL", UARTCTL, 0x300},
        ResetCase{"UARTIFLS", 0x4000'C034, 0x12}, ResetCase{"UARTRIS", UARTRIS, 0},
        ResetCase{"UARTCC", 0x4000'CFC8, 0}, ResetCase{"ADCACTSS", ADCACTSS, 0}, ResetCase{"ADCRIS", ADCRIS, 0},
        ResetCase{"ADCOSTAT", ADCOSTAT, 0}, ResetCase{"ADCEMUX", ADCEMUX, 0}, ResetCase{"ADCUSTAT", ADCUSTAT, 0},
        ResetCase{"ADCSSPRI", 0x4003'8020, 0x3210}, ResetCase{"ADCSSMUX3", ADCSSMUX3, 0},
        ResetCase{"ADCSSCTL3", ADCSSCTL3, 0}, ResetCase{"ADCSSFSTAT3", ADCSSFSTAT3, 0x100},
        ResetCase{"ADCPC", 0x4003'8FC4, 0x7}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BoardTest, ResetRestoresTheDeclaredValues) {
  enable_clocks();
  write(UARTCTL, 0x301);
  write(port_f + GPIOLOCK, unlock_key);
  write(port_f + GPIOCR, 0xFF);
  write(CPACR, 0x00F0'0000);
  board.reset();
  enable_clocks();
  EXPECT_EQ(read(UARTCTL), 0x300U);
  EXPECT_EQ(read(port_f + GPIOLOCK), 1U);
  EXPECT_EQ(read(port_f + GPIOCR), 0xFEU);
  EXPECT_EQ(read(CPACR), 0U);
}

struct UnknownCase {
  std::uint32_t address;
  const char* device;
};

TEST_F(BoardTest, UnknownOffsetsAreReportedWithTheDeviceAndNoRegisterName) {
  enable_clocks();
  const UnknownCase cases[] = {
      {0x4000'C008, "UART0"},   // a gap between UARTRSR and UARTFR
      {0x4003'803C, "ADC0"},    // a gap between ADCCTL and ADCSSMUX0
      {0x4002'5600, "GPIOF"},   // past the port's last register
      {0x400F'E00C, "SYSCTL"},  // a gap between DC0 and DC1
      {0xE000'E01C, "SysTick"},  // STCALIB, not in this part's data sheet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    for (const auto& a : {board.bus().read(c.address, now), board.bus().write(c.address, 1, now)}) {
      EXPECT_EQ(a.result, Access::Result::unknown_register);
      EXPECT_EQ(a.device, c.device);
      EXPECT_TRUE(a.register_name.empty());
    }
  }
}

TEST_F(BoardTest, RegistersNamedButNotModelledAreRefusedWithTheirNames) {
  enable_clocks();
  const struct {
    std::uint32_t address;
    const char* device;
    const char* name;
  } cases[] = {
      {0x4003'8E00, "ADC0", "ADCDCCTL0"},  // the digital comparators
      {0x4003'9FC0, "ADC1", "ADCPP"},
      {0x4000'D090, "UART1", "UARTLCTL"},  // LIN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : {board.bus().read(c.address, now), board.bus().write(c.address, 1, now)}) {
      EXPECT_EQ(a.result, Access::Result::unknown_register);
      EXPECT_EQ(a.device, c.device);
      EXPECT_EQ(a.register_name, c.name);
    }
  }
}

TEST_F(BoardTest, ReservedAddressesAreNoDevice) {
  enable_clocks();
  // Between WDT1 and port A, past ADC1, above the SCB's block.
  for (const std::uint32_t address : {0x4000'2000U, 0x4003'A000U, 0xE000'F000U}) {
    const auto a = board.bus().read(address, now);
    EXPECT_EQ(a.result, Access::Result::no_device) << std::hex << address;
    EXPECT_TRUE(a.device.empty());
    EXPECT_EQ(board.bus().write(address, 0, now).result, Access::Result::no_device);
  }
}

// The chip has a device there: no bus fault, but an unknown register of the
// module, gated or not, and one notice per module however often it is touched.
TEST_F(BoardTest, ModulesNotModelledAreUnknownRegistersByName) {
  struct Case {
    std::uint32_t address;
    const char* device;
  };
  for (const auto& c : {Case{0x4000'0000, "WDT0"}, Case{0x4000'8FFC, "SSI0"}, Case{0x4002'3004, "I2C3"},
                        Case{0x4004'F000, "WTIMER5"}, Case{0x4005'0000, "USB"}, Case{0x400F'F010, "UDMA"}}) {
    SCOPED_TRACE(c.device);
    for (const auto& a : {board.bus().read(c.address, now), board.bus().write(c.address, 1, now),
                          board.bus().read(c.address + 1, now, 1)}) {
      EXPECT_EQ(a.result, Access::Result::unknown_register);
      EXPECT_EQ(a.device, c.device);
      EXPECT_TRUE(a.register_name.empty());
    }
    EXPECT_EQ(board.bus().read(c.address, now).value, 0U);
  }
  const auto notices = board.notices();
  ASSERT_EQ(notices.size(), 6U);
  EXPECT_EQ(notices[0].text, "WDT0 (watchdog timer 0, 0x40000000) is not modelled: its registers read 0 and ignore writes");
}

TEST_F(BoardTest, UartRegistersTakeOnlyAlignedWords) {
  enable_clocks();
  write(UARTIBRD, 104);
  write(UARTLCRH, 0x60);
  write(UARTCTL, 0x301);
  const auto byte_store = board.bus().write(UARTDR, 'A', now, 1);
  EXPECT_EQ(byte_store.result, Access::Result::unknown_register);
  EXPECT_EQ(byte_store.register_name, "UARTDR");
  EXPECT_EQ(read(UARTFR), FR_TXFE | FR_RXFE) << "the byte store must not have sent anything";

  const auto misaligned = board.bus().read(UARTFR + 2, now);
  EXPECT_EQ(misaligned.result, Access::Result::unknown_register);
  EXPECT_EQ(misaligned.register_name, "UARTFR");
}

TEST_F(BoardTest, AnAccessNamesItsDeviceAndRegister) {
  enable_clocks();
  const auto a = access_read(port_f + 0x008);
  EXPECT_EQ(a.result, Access::Result::ok);
  EXPECT_EQ(a.device, "GPIOF");
  EXPECT_EQ(a.register_name, "GPIODATA");
  EXPECT_EQ(access_read(ADCSSFSTAT3).register_name, "ADCSSFSTAT3");
}

TEST_F(BoardTest, NextEventIsTheEarliestOfAnyModel) {
  EXPECT_EQ(board.next_event(), vboard::never);
  enable_clocks();
  EXPECT_EQ(board.next_event(), vboard::never) << "the clocks are ready: nothing is pending";
  write(UARTIBRD, 104);
  write(UARTLCRH, 0x60);
  write(UARTCTL, 0x301);
  write(UARTDR, 'x');
  write(ADCEMUX, 0xF000);
  write(ADCACTSS, 0x8);
  EXPECT_EQ(board.next_event(), now + 16_clk) << "the conversion ends long before the frame";
  write(RCGCGPIO, 0x00);
  write(RCGCGPIO, 0x01);
  EXPECT_EQ(board.next_event(), now + 3_clk) << "port A's clock becomes ready first";
}

TEST_F(BoardTest, NoticesOfAllModelsComeInTimeOrder) {
  enable_clocks();
  at(100_clk);
  write(ADCEMUX, 0xF000);
  write(ADCSSCTL3, 0x2);  // END
  write(ADCACTSS, 0x8);  // PE3 is still digital: the conversion at 116 raises a notice
  at(110_clk);
  board.uart0().receive('r', now);  // the receiver is off: a notice at 110
  at(200_clk);
  const auto notices = board.notices();
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].time, 110_clk);
  EXPECT_EQ(notices[0].text, "UART0: byte 0x72 arrived while the receiver was disabled: ignored");
  EXPECT_EQ(notices[1].time, 116_clk);
  EXPECT_EQ(notices[1].text, "ADC0: AIN0 converted while PE3 is not an analog input");
}

TEST_F(BoardTest, U0TxIsRoutedOnlyWithDigitalAlternateFunctionOne) {
  enable_clocks();
  EXPECT_FALSE(board.u0tx_routed());
  write(port_a + GPIODEN, 0x03);
  EXPECT_FALSE(board.u0tx_routed()) << "GPIOAFSEL still clear";
  write(port_a + GPIOAFSEL, 0x03);
  EXPECT_TRUE(board.u0tx_routed()) << "GPIOPCTL resets with function 1 on PA1";
  EXPECT_TRUE(board.u0rx_routed());
  write(port_a + GPIOPCTL, 0x21);
  EXPECT_FALSE(board.u0tx_routed());
  write(port_a + GPIOPCTL, 0x11);
  write(port_a + GPIODEN, 0x01);
  EXPECT_FALSE(board.u0tx_routed()) << "PA1 digital buffer off";
}

TEST_F(BoardTest, FpuAccessNeedsCp10AndCp11Alike) {
  const struct {
    std::uint32_t cpacr;
    bool granted;
  } cases[] = {
      {0x0000'0000, false}, {0x00F0'0000, true}, {0x0050'0000, true},
      {0x0030'0000, false} /* CP10 only */, {0x00A0'0000, false} /* reserved 0b10 */,
  };
  for (const auto& c : cases) {
    write(CPACR, c.cpacr);
    EXPECT_EQ(board.scs().fpu_access_granted(), c.granted) << std::hex << c.cpacr;
  }
  write(CPACR, 0xFFFF'FFFF);
  EXPECT_EQ(read(CPACR), 0x00F0'0000U) << "only CP10 and CP11 are implemented";
}

// A bit-band write as the bus makes it: the word read, one bit changed, the
// word written back.
struct ModifyBitCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t before;
  unsigned bit;
  bool set;
  std::uint32_t after;
};

void PrintTo(const ModifyBitCase& c, std::ostream* os) { *os << c.name; }

class ModifyBitTest : public BoardTest, public ::testing::WithParamInterface<ModifyBitCase> {};

TEST_P(ModifyBitTest, ChangesOnlyItsBit) {
  const auto& c = GetParam();
  enable_clocks();
  write(c.address, c.before);
  const auto access = board.bus().modify_bit_unnamed(c.address, c.bit, c.set, now);
  EXPECT_EQ(access.result, Access::Result::ok);
  EXPECT_EQ(access.value, c.after) << "the word written";
  EXPECT_EQ(read(c.address), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    BitBand, ModifyBitTest,
    ::testing::Values(ModifyBitCase{"SetsABitOfGpioDir", port_f + GPIODIR, 0x02, 3, true, 0x0A},
                      ModifyBitCase{"ClearsABitOfGpioDir", port_f + GPIODIR, 0x0A, 1, false, 0x08},
                      ModifyBitCase{"SetsASetBitAgain", port_f + GPIODIR, 0x0A, 3, true, 0x0A},
                      ModifyBitCase{"ClearsTheTopBitOfUartIbrd", UARTIBRD, 0xFFFF, 15, false, 0x7FFF},
                      ModifyBitCase{"ClearsUartEnable", UARTCTL, 0x301, 0, false, 0x300}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BoardTest, ABitBandWriteToAGatedModuleReachesNoRegister) {
  const auto off = board.bus().modify_bit_unnamed(UARTCTL, 0, true, now);
  EXPECT_EQ(off.result, Access::Result::clock_off);
  enable_clocks();
  EXPECT_EQ(read(UARTCTL), 0x300U) << "nothing was written";
}

TEST_F(BoardTest, ABitBandWriteWhereNoRegisterAnswersIsAnUnknownRegister) {
  enable_clocks();
  EXPECT_EQ(board.bus().modify_bit_unnamed(0x4000'C008, 0, true, now).result, Access::Result::unknown_register);
}

// GPIOICR reads 0: the bit alone is written, and only its flag clears.
TEST_F(BoardTest, ABitBandWriteOfGpioIcrClearsOnlyItsFlag) {
  enable_clocks();
  write(port_f + GPIODEN, 0x12);
  write(port_f + GPIOIM, 0x12);
  for (const unsigned pin : {1U, 4U}) board.port('F').set_input_level(pin, true, now);
  for (const unsigned pin : {1U, 4U}) board.port('F').set_input_level(pin, false, now);
  ASSERT_EQ(read(port_f + GPIORIS) & 0x12, 0x12U) << "falling edges on PF1 and PF4";
  EXPECT_EQ(board.bus().modify_bit_unnamed(port_f + GPIOICR, 4, true, now).value, 0x10U);
  EXPECT_EQ(read(port_f + GPIORIS) & 0x12, 0x02U);
}

}  // namespace
}  // namespace models_test
