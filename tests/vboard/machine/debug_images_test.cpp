// The debug and trace blocks as firmware sees them: DWT_CYCCNT timing a
// loop exactly and bounding a delay, the feature registers, and ITM port 0's
// bytes reaching the host at the times they were written.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "firmware_run.h"

namespace vboard::testing {
namespace {

TEST(DebugImages, CyccntTimesALoopByTheCoresTableAndBoundsADelay) {
  ImageRun run("debug_trace");
  std::vector<std::pair<std::uint8_t, Ticks>> itm;
  run.machine.board().itm().on_port0 = [&itm](std::uint8_t b, Ticks t) { itm.emplace_back(b, t); };
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.02)});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  // 302 clocks for the loop (3 a turn); MVFR0 0x10110021; the delay's 16000
  // clocks, the rest of the poll's turn that saw them pass and the read
  // after it: reads at 6 + 5k (the first turn's load pipelined behind the
  // store that cleared the count), the one at 16001 leaves, 4 clocks later the next.
  EXPECT_EQ(run.text(), "302\n\r269549601\n\r16005\n\r4\n\r");

  std::string text;
  for (const auto& [b, t] : itm) text += static_cast<char>(b);
  EXPECT_EQ(text, std::string("ITM\nabcd"));
  const auto ends = run.line_ends();
  ASSERT_EQ(ends.size(), 4U);
  ASSERT_EQ(itm.size(), 8U);
  // After the 1 ms delay (16000 clocks of 62.5 ns), which began once the
  // first two lines were in the FIFO.
  EXPECT_GT(itm.front().second, ticks_from_seconds(1e-3));
  EXPECT_EQ(itm.front().second, 1'071'812'500U) << "picoseconds";
  EXPECT_LT(itm.back().second, ends[2]);  // as it is written, while line 3 is still on the wire
  for (const auto& n : run.machine.board().notices()) {
    EXPECT_NE(n.text.rfind("ITM:", 0), 0U) << n.text;  // nothing of the ITM was dropped
  }
}

// Kernels timed by DWT_CYCCNT as firmware times them, against the counts
// the manual's table gives (each line: from the load that reads the count
// before to the one after, that load's 2 included). The table is printed
// for a reader comparing the two.
TEST(DebugImages, CyccntTimesKernelsAsTheManualCountsThem) {
  ImageRun run("cycle_counts");
  ASSERT_EQ(run.machine.run(Limits{8, ticks_from_seconds(0.1)}).exit_code, ExitCode::ok);
  struct Kernel {
    const char* what;
    const char* manual;
    unsigned clocks;
  };
  const std::vector<Kernel> kernels{
      {"delay loop, 1000 turns of SUBS, BNE", "2 + 1 + 999 x (1 + 1 + P) + 2, P 1", 3002},
      {"50 turns of 4 LDRs, SUBS, BNE", "2 + 1 + 49 x (2 + 1 + 1 + 1 + 1 + 1 + P) + 7", 402},
      {"UDIV 100 / 10", "2 + (2 to 12)", 6},
      {"UDIV 0xFFFFFFFF / 1", "2 + (2 to 12)", 14},
      {"50 turns of VMLA.F32, SUBS, BNE", "2 + 1 + 49 x (3 + 1 + 1 + P) + 5", 302},
      {"50 turns of SUBS.W, BNE to it at 2 mod 4", "2 + 1 + 1 + 49 x (1 + 1 + P) + 2, P 2", 202},
      {"4 MLAs", "2 + 4 x 1", 6},
      {"BL, BX LR, B", "2 + (1 + P) + (1 + P) + (1 + P), P 1, 2, 1", 9},
  };
  std::string expected;
  for (const auto& k : kernels) expected += std::to_string(k.clocks) + "\n\r";
  EXPECT_EQ(run.text(), expected);
  std::printf("%-40s %8s  %s\n", "kernel", "board", "manual");
  std::size_t at = 0;
  for (const auto& k : kernels) {
    const auto end = run.text().find('\n', at);
    const auto board = run.text().substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? run.text().size() : end + 2;
    std::printf("%-40s %8s  %s = %u\n", k.what, board.c_str(), k.manual, k.clocks);
  }
}

}  // namespace
}  // namespace vboard::testing
