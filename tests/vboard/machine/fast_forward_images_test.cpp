// The images whose loops the board's shortcuts must not get wrong: FIFOs
// drained by equal reads, busy-waits on counters that move between events,
// and a masked spin that must cost nothing.
#include <gtest/gtest.h>

#include <string>

#include "firmware_run.h"

namespace vboard {
namespace {

using testing::ImageRun;
using testing::uart_frame;

TEST(FastForwardImages, EqualReadsOfAFifoEachTakeTheirEntry) {
  MachineOptions options;
  options.rx.assign(16, 'A');
  ImageRun run("drain_fifos", "const:1.65", options);
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.5)});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "2048\n\r";
  expected += "0\n\r";                   // ADCUSTAT: no underflow
  expected += std::to_string(16 * 'A') + "\n\r1\n\r";  // every byte once, then empty
  EXPECT_EQ(run.text(), expected);
}

TEST(FastForwardImages, BusyWaitsOnCountersEndWhenTheCountersGetThere) {
  ImageRun run("busy_wait_counters");
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.05)});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r2\n\r");
  const auto ends = run.line_ends();
  ASSERT_EQ(ends.size(), 2U);
  // After the PLL's lock: SysTick's wait is 100 steps of 250 ns, then
  // line 1 (three frames at 115200); the timer's 10 steps of 3.2 us pass
  // while they are on the wire, and line 2's three frames follow them.
  const Ticks frame = uart_frame(43, 26, 12'500);  // 80 MHz: 12.5 ns
  EXPECT_LT(ends[0], ticks_from_seconds(1e-3));
  EXPECT_LT(ends[1] - ends[0], 3 * frame + ticks_from_seconds(50e-6));
}

// Each turn rewrites the code it then runs: what was translated of the old
// code must not run again.
TEST(FastForwardImages, CodeWrittenIntoSramRunsAsWritten) {
  ImageRun run("sram_code");
  const auto result = run.machine.run(Limits{std::uint64_t{40}, std::nullopt});
  EXPECT_EQ(result.reason, EndReason::lines);
  std::string expected;
  for (std::uint32_t line = 1; line <= 40; ++line) expected += std::to_string(line * 32640) + "\n\r";  // 0 + ... + 255
  EXPECT_EQ(run.text(), expected);
}

// SysTick at its slowest wakes the core every few seconds for ever: a run
// that nothing bounds ends at the longest one (--time's largest), where it
// once ran on until virtual time wrapped and SysTick's event fell in the past.
TEST(FastForwardImages, ARunThatNothingBoundsEndsAtTheLongestRun) {
  ImageRun run("systick_slowest");
  const auto result = run.machine.run(Limits{});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(result.reason, EndReason::time);
  EXPECT_GE(run.machine.now(), ticks_from_seconds(max_run_seconds));
  EXPECT_LT(run.machine.now(), ticks_from_seconds(max_run_seconds + 1));
}

TEST(FastForwardImages, AMaskedSpinWaitsOutTheRunWithoutRunningIt) {
  ImageRun run("masked_spin");
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(60)});
  EXPECT_EQ(result.reason, EndReason::time);
  EXPECT_EQ(run.text(), "1\n\r");
  const auto stats = run.machine.stats();
  EXPECT_GE(stats.now, ticks_from_seconds(60));
  EXPECT_LT(stats.now, ticks_from_seconds(60) + ticks_from_seconds(1e-6)) << "within a turn";
  EXPECT_EQ(stats.exceptions, 0U) << "the pending SysTick is never taken";
  // All but the start-up is the spin, skipped in whole turns.
  EXPECT_GT(stats.wait_instructions, stats.instructions / 100 * 99);
}

}  // namespace
}  // namespace vboard
