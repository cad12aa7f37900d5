// The core's debug and trace blocks as firmware reaches them: DWT's cycle
// counter in virtual time behind DEMCR.TRCENA, the ITM's stimulus ports and
// lock, TPIU and FPB answering as the Cortex-M4's, DEMCR and the feature
// registers in the system control space.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "dwt.h"

namespace models_test {
namespace {

// By the ARMv7-M architecture's map of the private peripheral bus.
constexpr std::uint32_t ITM_STIM0 = 0xE000'0000;
constexpr std::uint32_t ITM_TER = 0xE000'0E00;
constexpr std::uint32_t ITM_TPR = 0xE000'0E40;
constexpr std::uint32_t ITM_TCR = 0xE000'0E80;
constexpr std::uint32_t ITM_LAR = 0xE000'0FB0;
constexpr std::uint32_t ITM_LSR = 0xE000'0FB4;
constexpr std::uint32_t DWT_CTRL = 0xE000'1000;
constexpr std::uint32_t DWT_CYCCNT = 0xE000'1004;
constexpr std::uint32_t DWT_CPICNT = 0xE000'1008;
constexpr std::uint32_t DWT_FOLDCNT = 0xE000'1018;
constexpr std::uint32_t DWT_PCSR = 0xE000'101C;
constexpr std::uint32_t DWT_COMP0 = 0xE000'1020;
constexpr std::uint32_t DWT_FUNCTION3 = 0xE000'1058;
constexpr std::uint32_t FP_CTRL = 0xE000'2000;
constexpr std::uint32_t FP_COMP0 = 0xE000'2008;
constexpr std::uint32_t DEMCR = 0xE000'EDFC;
constexpr std::uint32_t TPIU_SSPSR = 0xE004'0000;
constexpr std::uint32_t TPIU_CSPSR = 0xE004'0004;
constexpr std::uint32_t TPIU_ACPR = 0xE004'0010;
constexpr std::uint32_t TPIU_SPPR = 0xE004'00F0;
constexpr std::uint32_t TPIU_FFSR = 0xE004'0300;
constexpr std::uint32_t TRCENA = 1U << 24;
constexpr std::uint32_t CYCCNTENA = 1U << 0;
constexpr std::uint32_t ITMENA = 1U << 0;
constexpr std::uint32_t key = 0xC5AC'CE55;

bool has_notice(const vboard::Board& board, const std::string& part) {
  for (const auto& n : board.notices()) {
    if (n.text.find(part) != std::string::npos) return true;
  }
  return false;
}

class DebugBlocksTest : public BoardTest {};

// CYCCNT counts only with both enables; any other pair holds it still.
struct CountCase {
  const char* name;
  bool trcena;
  bool cyccntena;
  bool counts;
};
void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

class CycleCounterEnables : public BoardTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CycleCounterEnables, CountsSystemClocksOnlyWithBoth) {
  const auto& c = GetParam();
  at(10_clk);
  write(DEMCR, c.trcena ? TRCENA : 0);
  write(DWT_CTRL, c.cyccntena ? CYCCNTENA : 0);
  write(DWT_CYCCNT, 5);
  after(1000_clk);
  EXPECT_EQ(read(DWT_CYCCNT), c.counts ? 1005U : 5U);
}

INSTANTIATE_TEST_SUITE_P(Dwt, CycleCounterEnables,
                         ::testing::Values(CountCase{"Both", true, true, true},
                                           CountCase{"TraceOff", false, true, false},
                                           CountCase{"CounterOff", true, false, false},
                                           CountCase{"Neither", false, false, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DebugBlocksTest, CycleCounterStopsWhereTraceEndsAndGoesOnFromThere) {
  write(DEMCR, TRCENA);
  write(DWT_CTRL, CYCCNTENA);
  after(300_clk);
  write(DEMCR, 0);  // TRCENA off: held at 300
  after(1000_clk);
  EXPECT_EQ(read(DWT_CYCCNT), 300U);
  write(DEMCR, TRCENA);
  after(7_clk);
  EXPECT_EQ(read(DWT_CYCCNT), 307U);
  write(DWT_CTRL, 0);
  after(50_clk);
  EXPECT_EQ(read(DWT_CYCCNT), 307U);
}

TEST_F(DebugBlocksTest, CycleCounterWrapsAt32Bits) {
  write(DEMCR, TRCENA);
  write(DWT_CTRL, CYCCNTENA);
  write(DWT_CYCCNT, 0xFFFF'FFFE);
  after(5_clk);
  EXPECT_EQ(read(DWT_CYCCNT), 3U);
}

TEST_F(DebugBlocksTest, CycleCounterMovesWithTimeSoAPollOfItIsNotSteady) {
  EXPECT_FALSE(board.bus().steady_read(DWT_CYCCNT, 0));
  EXPECT_TRUE(board.bus().steady_read(DWT_CTRL, vboard::Dwt::ctrl_reset));
}

// Counting at the system clock's rate: each piece at the clock it ran at.
class SwitchingClocks final : public vboard::Clocks {
 public:
  std::uint64_t system_hz() const override { return hz; }
  vboard::Ticks system_period() const override { return vboard::period_of(hz); }
  void on_system_clock_change(Listener l) override { listeners.push_back(std::move(l)); }
  void change(std::uint64_t to, vboard::Ticks now) {
    hz = to;
    for (auto& l : listeners) l(now);
  }
  std::uint64_t hz = vboard::piosc_hz;
  std::vector<Listener> listeners;
};

TEST(DwtClock, ACountAcrossAClockChangeTakesEachRateInTurn) {
  SwitchingClocks clocks;
  vboard::Dwt dwt(clocks);
  dwt.set_trace_enabled(true, 0);
  ASSERT_TRUE(dwt.write(0x000, CYCCNTENA, 0));
  const vboard::Ticks switched = 100 * vboard::piosc_period;
  clocks.change(80'000'000, switched);
  const vboard::Ticks later = switched + 40 * vboard::period_of(80'000'000);
  EXPECT_EQ(*dwt.read(0x004, later), 140U);
}

TEST_F(DebugBlocksTest, DwtAnswersAsTheCortexM4s) {
  EXPECT_EQ(read(DWT_CTRL), 0x4000'0000U);  // NUMCOMP 4; trace, external trigger, cycle and profiling counters there
  write(DWT_CTRL, 0xFFFF'FFFF);
  EXPECT_EQ(read(DWT_CTRL), 0x407F'1FFFU);  // NUMCOMP and the reserved bits stay
  // The profiling counters are 8 bits wide.
  write(DWT_CPICNT, 0x1234);
  EXPECT_EQ(read(DWT_CPICNT), 0x34U);
  write(DWT_FOLDCNT, 0xFF);
  after(100_clk);
  EXPECT_EQ(read(DWT_FOLDCNT), 0xFFU);
  EXPECT_EQ(read(DWT_PCSR), 0xFFFF'FFFFU);
  EXPECT_TRUE(has_notice(board, "DWT: the profiling counters"));
  EXPECT_TRUE(has_notice(board, "DWT: PC sampling is not modelled"));
  EXPECT_EQ(board.bus().write(DWT_PCSR, 0, now).result, Access::Result::unknown_register);  // read-only
}

TEST_F(DebugBlocksTest, DwtComparatorsReadZeroAndAWriteLeavesANotice) {
  EXPECT_FALSE(has_notice(board, "DWT: the comparators"));
  write(DWT_COMP0, 0x2000'0000);
  write(DWT_FUNCTION3, 0x5);
  EXPECT_EQ(read(DWT_COMP0), 0U);
  EXPECT_EQ(read(DWT_FUNCTION3), 0U);
  EXPECT_TRUE(has_notice(board, "DWT: the comparators (COMPn, MASKn, FUNCTIONn) are not modelled"));
  EXPECT_EQ(access_read(DWT_COMP0 + 12).result, Access::Result::unknown_register);  // between comparators
}

TEST_F(DebugBlocksTest, DemcrKeepsItsWritableBitsAndResetClearsIt) {
  EXPECT_EQ(read(DEMCR), 0U);
  write(DEMCR, 0xFFFF'FFFF);
  EXPECT_EQ(read(DEMCR), 0x010F'07F1U);
  EXPECT_TRUE(board.scs().trace_enabled());
  board.reset();
  EXPECT_EQ(read(DEMCR), 0U);
  EXPECT_FALSE(board.scs().trace_enabled());
}

struct IdCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t value;
};
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class FeatureRegisters : public BoardTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(FeatureRegisters, ReadAsTheCortexM4FsAndIgnoreWrites) {
  const auto& c = GetParam();
  EXPECT_EQ(read(c.address), c.value);
  write(c.address, ~c.value);
  EXPECT_EQ(read(c.address), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Scs, FeatureRegisters,
    ::testing::Values(IdCase{"CPUID", 0xE000'ED00, 0x410F'C241}, IdCase{"ID_PFR0", 0xE000'ED40, 0x0000'0030},
                      IdCase{"ID_PFR1", 0xE000'ED44, 0x0000'0200}, IdCase{"ID_DFR0", 0xE000'ED48, 0x0010'0000},
                      IdCase{"ID_AFR0", 0xE000'ED4C, 0}, IdCase{"ID_MMFR0", 0xE000'ED50, 0x0010'0030},
                      IdCase{"ID_MMFR1", 0xE000'ED54, 0}, IdCase{"ID_MMFR2", 0xE000'ED58, 0x0100'0000},
                      IdCase{"ID_MMFR3", 0xE000'ED5C, 0}, IdCase{"ID_ISAR0", 0xE000'ED60, 0x0114'1110},
                      IdCase{"ID_ISAR1", 0xE000'ED64, 0x0211'1000}, IdCase{"ID_ISAR2", 0xE000'ED68, 0x2111'2231},
                      IdCase{"ID_ISAR3", 0xE000'ED6C, 0x0111'1110}, IdCase{"ID_ISAR4", 0xE000'ED70, 0x0131'0132},
                      IdCase{"ID_ISAR5", 0xE000'ED74, 0}, IdCase{"MVFR0", 0xE000'EF40, 0x1011'0021},
                      IdCase{"MVFR1", 0xE000'EF44, 0x1100'0011}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The ITM with its lock open, tracing on, ITMENA and the given ports.
class ItmTest : public BoardTest {
 protected:
  std::vector<std::pair<std::uint8_t, Ticks>> bytes;

  void SetUp() override {
    board.itm().on_port0 = [this](std::uint8_t b, Ticks t) { bytes.emplace_back(b, t); };
  }
  void enable(std::uint32_t ports) {
    write(DEMCR, TRCENA);
    write(ITM_LAR, key);
    write(ITM_TCR, ITMENA);
    write(ITM_TER, ports);
  }
};

TEST_F(ItmTest, TheLockGuardsTheControlRegistersUntilTheKey) {
  EXPECT_EQ(read(ITM_LSR), 0x3U);  // a lock, locked
  write(ITM_TCR, ITMENA);
  write(ITM_TER, 1);
  EXPECT_EQ(read(ITM_TCR), 0U);
  EXPECT_EQ(read(ITM_TER), 0U);
  EXPECT_TRUE(has_notice(board, "ITM: ITM_TCR written while ITM_LAR is locked"));
  write(ITM_LAR, key);
  EXPECT_EQ(read(ITM_LSR), 0x1U);
  write(ITM_TCR, 0xFFFF'FFFF);
  EXPECT_EQ(read(ITM_TCR), 0x007F'0F1FU);  // BUSY reads 0
  write(ITM_TPR, 0xFFFF'FFFF);
  EXPECT_EQ(read(ITM_TPR), 0xFU);
  write(ITM_LAR, 0);  // any other value locks again
  EXPECT_EQ(read(ITM_LSR), 0x3U);
  write(ITM_TCR, 0);
  EXPECT_EQ(read(ITM_TCR), 0x007F'0F1FU);
}

// A stimulus port reads FIFOREADY only with DEMCR.TRCENA, ITMENA and its TER bit.
struct PortCase {
  const char* name;
  std::uint32_t demcr;
  std::uint32_t tcr;
  std::uint32_t ter;
  std::uint32_t ready;
};
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class StimulusPortReady : public ItmTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(StimulusPortReady, ReadsOneOnlyWhenEnabled) {
  const auto& c = GetParam();
  write(DEMCR, c.demcr);
  write(ITM_LAR, key);
  write(ITM_TCR, c.tcr);
  write(ITM_TER, c.ter);
  EXPECT_EQ(read(ITM_STIM0), c.ready);
  EXPECT_EQ(board.bus().write(ITM_STIM0, 'x', now, 1).result, Access::Result::ok);
  EXPECT_EQ(bytes.size(), c.ready);  // a disabled port drops what is written
}

INSTANTIATE_TEST_SUITE_P(Itm, StimulusPortReady,
                         ::testing::Values(PortCase{"Enabled", TRCENA, ITMENA, 1, 1},
                                           PortCase{"TraceOff", 0, ITMENA, 1, 0},
                                           PortCase{"ItmOff", TRCENA, 0, 1, 0},
                                           PortCase{"PortOff", TRCENA, ITMENA, 0xFFFF'FFFE, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ItmTest, PortZerosBytesHalfwordsAndWordsReachTheHostInByteOrder) {
  enable(1);
  at(5_clk);
  ASSERT_EQ(board.bus().write(ITM_STIM0, 'A', now, 1).result, Access::Result::ok);
  ASSERT_EQ(board.bus().write(ITM_STIM0, 0x4342, now, 2).result, Access::Result::ok);
  after(1_clk);
  write(ITM_STIM0, 0x4746'4544);
  EXPECT_EQ(board.bus().read(ITM_STIM0, now, 1).value, 1U);
  std::string text;
  for (const auto& [b, t] : bytes) text += static_cast<char>(b);
  EXPECT_EQ(text, "ABCDEFG");
  ASSERT_EQ(bytes.size(), 7U);
  EXPECT_EQ(bytes[0].second, 5_clk);
  EXPECT_EQ(bytes[6].second, 6_clk);
}

TEST_F(ItmTest, OtherPortsAreDroppedWithANoticeEach) {
  enable(0xFFFF'FFFF);
  EXPECT_EQ(read(ITM_STIM0 + 4 * 31), 1U);
  write(ITM_STIM0 + 4 * 31, 'z');
  write(ITM_STIM0 + 4 * 31, 'z');
  write(ITM_STIM0 + 4 * 3, 'z');
  EXPECT_TRUE(bytes.empty());
  std::size_t dropped = 0;
  for (const auto& n : board.notices()) {
    if (n.text.find("only port 0's bytes reach the host") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(dropped, 2U);
}

TEST_F(ItmTest, PortZeroWithNoOutputLeavesANotice) {
  board.itm().on_port0 = nullptr;
  enable(1);
  write(ITM_STIM0, 'x');
  EXPECT_TRUE(has_notice(board, "ITM: stimulus port 0 written but its bytes go nowhere"));
}

TEST_F(DebugBlocksTest, TpiuAnswersAsTheCortexM4sAndAWriteLeavesANotice) {
  EXPECT_EQ(read(TPIU_SSPSR), 0xFU);
  EXPECT_EQ(read(TPIU_CSPSR), 0x1U);
  EXPECT_EQ(read(TPIU_SPPR), 0x1U);
  EXPECT_EQ(read(TPIU_FFSR), 0x8U);
  EXPECT_FALSE(has_notice(board, "TPIU"));
  write(TPIU_SPPR, 2);  // NRZ
  write(TPIU_ACPR, 0xFFFF);
  EXPECT_EQ(read(TPIU_SPPR), 2U);
  EXPECT_EQ(read(TPIU_ACPR), 0x1FFFU);
  write(TPIU_SSPSR, 0);
  EXPECT_EQ(read(TPIU_SSPSR), 0xFU);
  EXPECT_TRUE(has_notice(board, "TPIU: the trace port (SWO) is not modelled"));
}

TEST_F(DebugBlocksTest, FpbAnswersAsTheCortexM4sAndEnablesOnlyWithItsKey) {
  EXPECT_EQ(read(FP_CTRL), 0x260U);  // NUM_LIT 2, NUM_CODE 6, disabled
  write(FP_CTRL, 1);                 // without KEY: ignored
  EXPECT_EQ(read(FP_CTRL), 0x260U);
  write(FP_CTRL, 3);
  EXPECT_EQ(read(FP_CTRL), 0x261U);
  write(FP_COMP0, 0xFFFF'FFFF);
  EXPECT_EQ(read(FP_COMP0), 0xDFFF'FFFDU);
  EXPECT_TRUE(has_notice(board, "FPB: flash patch and breakpoint is not modelled"));
}

}  // namespace
}  // namespace models_test
