// The debug and trace blocks as firmware sees them: DWT_CYCCNT timing a
// loop exactly and bounding a delay, the feature registers, and ITM port 0's
// bytes reaching the host at the times they were written.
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

}  // namespace
}  // namespace vboard::testing
