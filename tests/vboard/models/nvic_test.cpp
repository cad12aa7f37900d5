// The NVIC and the system control block by bus address: reset values, the
// enable/pending banks of all 139 lines, priorities with their three
// implemented bits, PRIGROUP, ICSR's set and clear bits, STIR, the fault
// status registers' write-one-to-clear, the floating-point control registers'
// defined bits, and an interrupt line's level.
#include <ostream>
#include <string>

#include "board_fixture.h"

namespace models_test {
namespace {

inline constexpr std::uint32_t ICTR = 0xE000'E004;
inline constexpr std::uint32_t ISER0 = 0xE000'E100, ICER0 = 0xE000'E180, ISPR0 = 0xE000'E200, ICPR0 = 0xE000'E280;
inline constexpr std::uint32_t IABR0 = 0xE000'E300, IPR0 = 0xE000'E400;
inline constexpr std::uint32_t CPUID = 0xE000'ED00, ICSR = 0xE000'ED04, VTOR = 0xE000'ED08, AIRCR = 0xE000'ED0C;
inline constexpr std::uint32_t CCR = 0xE000'ED14, SHPR2 = 0xE000'ED1C, SHPR3 = 0xE000'ED20, SHCSR = 0xE000'ED24;
inline constexpr std::uint32_t CFSR = 0xE000'ED28, HFSR = 0xE000'ED2C, STIR = 0xE000'EF00, FPCCR = 0xE000'EF34;
inline constexpr std::uint32_t FPCAR = 0xE000'EF38, FPDSCR = 0xE000'EF3C;
// The bus registers count interrupt lines from 0, while the calls on nvic() take exception
// numbers. Adding irq0 turns the first into the second, and leaving it out would ask about a
// system exception.
inline constexpr unsigned irq0 = vboard::exception::first_irq;

struct ResetCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t value;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure instead of the
// struct's raw bytes.
void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ScsResetTest : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ScsResetTest, ReadsItsResetValue) { EXPECT_EQ(read(GetParam().address), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Registers, ScsResetTest,
    ::testing::Values(ResetCase{"ICTR", ICTR, 4}, ResetCase{"CPUID", CPUID, 0x410F'C241},
                      ResetCase{"VTOR", VTOR, 0}, ResetCase{"AIRCR", AIRCR, 0xFA05'0000},
                      ResetCase{"CCR", CCR, 0x200} /* STKALIGN */, ResetCase{"SHCSR", SHCSR, 0},
                      ResetCase{"CFSR", CFSR, 0}, ResetCase{"FPCCR", FPCCR, 0xC000'0000} /* ASPEN, LSPEN */,
                      ResetCase{"ISER4", ISER0 + 16, 0}, ResetCase{"IPR34", IPR0 + 4 * 34, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The floating-point control registers keep their defined bits only: a
// reserved bit reads 0 whatever was stored.
class FpRegisterTest : public BoardTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(FpRegisterTest, KeepsOnlyItsDefinedBits) {
  const auto& c = GetParam();
  write(c.address, 0xFFFF'FFFF);
  EXPECT_EQ(read(c.address), c.value);
  write(c.address, 0);
  EXPECT_EQ(read(c.address), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, FpRegisterTest,
    ::testing::Values(
        // LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY, LSPEN, ASPEN.
        ResetCase{"FPCCR", FPCCR, 0xC000'017B},
        ResetCase{"FPCAR", FPCAR, 0xFFFF'FFF8},   // ADDRESS, bits 31:3
        ResetCase{"FPDSCR", FPDSCR, 0x07C0'0000}  // AHP, DN, FZ, RMode
        ),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BoardTest, EnableAndPendingBanksReachEveryLineAndNoMore) {
  write(ISER0, 1U << 5);
  write(ISER0 + 16, 0xFFFF'FFFF);  // IRQ 128..159: the part has 128..138
  EXPECT_EQ(read(ICER0), 1U << 5) << "ICER reads the enables too";
  EXPECT_EQ(read(ISER0 + 16), 0x7FFU);
  write(ICER0, 1U << 5);
  EXPECT_EQ(read(ISER0), 0U);
  write(ISPR0 + 16, 1U << 10);  // IRQ 138
  EXPECT_EQ(read(ICPR0 + 16), 1U << 10);
  EXPECT_TRUE(board.nvic().pending(irq0 + 138));
  write(ICPR0 + 16, 1U << 10);
  EXPECT_FALSE(board.nvic().pending(irq0 + 138));
  write(IABR0, 0xFFFF'FFFF);
  EXPECT_EQ(read(IABR0), 0U) << "IABR is read-only";
}

TEST_F(BoardTest, PrioritiesKeepTheirTopThreeBitsAndTakeBytes) {
  // Each byte is masked with 0xE0: 0x12 becomes 0x00, 0x34 becomes 0x20, 0x56 becomes 0x40 and
  // 0xFF becomes 0xE0.
  write(IPR0, 0x1234'56FF);
  EXPECT_EQ(read(IPR0), 0x0020'40E0U);
  EXPECT_EQ(board.bus().write(IPR0 + 5, 0xA0, now, 1).result, Access::Result::ok);
  EXPECT_EQ(board.nvic().priority(irq0 + 5), 0xA0);
  EXPECT_EQ(board.bus().read(IPR0 + 4, now, 2).value, 0xA000U);
  EXPECT_EQ(board.bus().write(SHPR3 + 2, 0xFF, now, 1).result, Access::Result::ok);  // PendSV
  EXPECT_EQ(read(SHPR3), 0x00E0'0000U);
  write(SHPR2, 0x4000'0000);  // SVCall
  EXPECT_EQ(board.nvic().priority(vboard::exception::svcall), 0x40);
}

TEST_F(BoardTest, HighestPendingFollowsPriorityThenNumberAndPrigroupGroupsThem) {
  auto& nvic = board.nvic();
  write(ISER0, 0x7);
  write(IPR0, 0x0060'4060);  // IRQ 0 at 0x60, IRQ 1 at 0x40, IRQ 2 at 0x60
  write(ISPR0, 0x5);
  EXPECT_EQ(nvic.highest_pending(), irq0 + 0) << "equal priorities: the lower number";
  // VECTPENDING holds an exception number, so it is compared with irq0 + 0 and not with the bare
  // line number.
  EXPECT_EQ((read(ICSR) >> 12) & 0xFFU, irq0 + 0) << "VECTPENDING";
  write(ISPR0, 0x2);
  EXPECT_EQ(nvic.highest_pending(), irq0 + 1);
  write(AIRCR, 0x0000'0500);  // no VECTKEY: ignored
  EXPECT_EQ(nvic.prigroup(), 0U);
  // The key is written as 0x05FA but reads back as 0xFA05, so a read-modify-write of AIRCR has to
  // replace the upper half or it is ignored.
  write(AIRCR, 0x05FA'0500);
  EXPECT_EQ(read(AIRCR), 0xFA05'0500U);
  // In bits 7:6, 0x60 and 0x40 are both 01 and so cannot preempt each other, while 0x80 is 10 and
  // falls in another group.
  EXPECT_EQ(nvic.group_priority(0x60), nvic.group_priority(0x40)) << "PRIGROUP 5: bits 7:6 preempt";
  EXPECT_NE(nvic.group_priority(0x80), nvic.group_priority(0x40));
}

// The core's BASEPRI and FAULTMASK (here a source of their priority) hide a
// pending exception from VECTPENDING that they mask; ISRPENDING still shows it.
TEST_F(BoardTest, VectpendingLeavesOutWhatTheMasksHold) {
  int mask = 0x40;
  board.scs().set_mask_priority([&] { return mask; });
  write(ISER0, 0x3);
  write(IPR0, 0x0000'2060);  // IRQ 0 at 0x60, IRQ 1 at 0x20
  write(ISPR0, 0x1);
  EXPECT_EQ((read(ICSR) >> 12) & 0x1FFU, 0U) << "IRQ 0 at 0x60 under 0x40";
  EXPECT_NE(read(ICSR) & (1U << 22), 0U) << "ISRPENDING";
  mask = 0x60;
  EXPECT_EQ((read(ICSR) >> 12) & 0x1FFU, 0U) << "equal: masked";
  write(ISPR0, 0x2);
  EXPECT_EQ((read(ICSR) >> 12) & 0x1FFU, irq0 + 1) << "IRQ 1 at 0x20 above it";
  mask = -1;  // FAULTMASK
  EXPECT_EQ((read(ICSR) >> 12) & 0x1FFU, 0U);
  board.scs().set_mask_priority({});
  EXPECT_EQ((read(ICSR) >> 12) & 0x1FFU, irq0 + 1);
}

TEST_F(BoardTest, IcsrAndStirPendTheExceptions) {
  write(ICSR, 1U << 28);  // PENDSVSET
  // The zero in bit 28 of this second store must leave PendSV pending: the set and clear bits act
  // on ones alone.
  write(ICSR, 1U << 26);  // PENDSTSET
  EXPECT_EQ(read(ICSR) & 0x1400'0000U, 0x1400'0000U);
  write(ICSR, 1U << 27 | 1U << 25);  // PENDSVCLR, PENDSTCLR
  EXPECT_EQ(read(ICSR) & 0x1400'0000U, 0U);
  write(STIR, 42);
  EXPECT_TRUE(board.nvic().pending(irq0 + 42));
  EXPECT_NE(read(ICSR) & (1U << 22), 0U) << "ISRPENDING";
}

TEST_F(BoardTest, FaultStatusClearsByWritingOnes) {
  auto& scb = board.scs();
  scb.record_fault(vboard::cfsr::divbyzero | vboard::cfsr::undefinstr);
  // Faults accumulate over calls. This one comes with an address, which lands in BFAR and shows in
  // CFSR as BFARVALID (0x8000) beside PRECISERR (0x200).
  scb.record_fault(vboard::cfsr::preciserr, 0x4000'1000);
  scb.record_hard_fault(vboard::hfsr::forced);
  EXPECT_EQ(read(CFSR), 0x0201'8200U) << "DIVBYZERO, UNDEFINSTR, BFARVALID, PRECISERR";
  EXPECT_EQ(read(0xE000'ED38), 0x4000'1000U) << "BFAR";
  EXPECT_EQ(board.bus().read(CFSR + 2, now, 2).value, 0x0201U) << "UFSR as a halfword";
  // The single one clears DIVBYZERO. The other three flags were written as zeros and stay.
  write(CFSR, 0x0200'0000);
  EXPECT_EQ(read(CFSR), 0x0001'8200U);
  EXPECT_EQ(read(HFSR), 0x4000'0000U);
  write(HFSR, 0x4000'0000);
  EXPECT_EQ(read(HFSR), 0U);
  write(SHCSR, 1U << 18 | 1U << 17);
  EXPECT_TRUE(board.nvic().enabled(vboard::exception::usage_fault));
  EXPECT_TRUE(board.nvic().enabled(vboard::exception::bus_fault));
  EXPECT_FALSE(board.nvic().enabled(vboard::exception::mem_manage));
}

TEST_F(BoardTest, ALineHeldHighStaysPendingUntilItFalls) {
  vboard::InterruptLine line(board.nvic(), 5);
  line.set(true);
  EXPECT_EQ(read(ISPR0), 1U << 5);
  // Clearing the pending bit has no lasting effect while the line is high, so a handler must quiet
  // its device before it clears the pend. The same store works below, once the line has fallen.
  write(ICPR0, 1U << 5);
  EXPECT_EQ(read(ISPR0), 1U << 5) << "still asserted";
  line.set(false);
  write(ICPR0, 1U << 5);
  EXPECT_EQ(read(ISPR0), 0U);
  line.set(true);
  // Activation takes the pending bit away even though the line is still high. The level counts
  // again when the active state ends, which is what pends the exception a second time.
  board.nvic().activate(irq0 + 5);  // its handler runs
  EXPECT_FALSE(board.nvic().pending(irq0 + 5));
  board.nvic().set_active(irq0 + 5, false);
  EXPECT_TRUE(board.nvic().pending(irq0 + 5)) << "high after its handler: pending again";
}

}  // namespace
}  // namespace models_test
