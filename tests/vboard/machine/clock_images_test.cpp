// The images of the clock tree and SysTick (tests/images/, built for the
// test run only): their exact bytes on the wire and the virtual times they
// leave at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace vboard {
namespace {

using testing::ImageRun;
using testing::uart_frame;

TEST(ClockImages, PllAt80MHzSendsAt115200BaudFromTheNewClock) {
  ImageRun run("pll_uart");
  const auto result = run.machine.run(testing::lines(4));
  ASSERT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r2\n\r3\n\r4\n\r");
  EXPECT_EQ(run.machine.board().system_control().system_hz(), 80'000'000U);
  // Back to back from the FIFO, one frame apart: 80 MHz / (16 x (43 + 26/64)) = 115,191 baud.
  const auto& bytes = run.machine.serial();
  const Ticks frame_ticks = uart_frame(43, 26, period_of(80'000'000));
  for (std::size_t i = 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i].time - bytes[i - 1].time, frame_ticks) << i;
  // The first leaves one frame after the PLL's lock and the UART's set-up.
  EXPECT_GT(bytes[0].time, SystemControl::pll_lock_time + frame_ticks);
  EXPECT_LT(bytes[0].time, SystemControl::pll_lock_time + frame_ticks + ticks_from_seconds(20e-6));
}

// --rx bytes at the line's rate while the core is busy: pll_uart never reads
// UART0's receiver, so the bytes past its 16-deep FIFO overrun, each with a
// notice at the time it arrived. Those times are one frame apart exactly:
// a byte taken when a slice ends a little past its due time neither enters
// late nor delays the next.
TEST(ClockImages, RxBytesReachTheReceiverOneFrameApartWhileTheCoreRuns) {
  MachineOptions options;
  for (int i = 0; i < 16 + 8; ++i) options.rx.push_back(static_cast<std::uint8_t>(0xA0 + i));
  const Ticks start = options.rx_start;
  ImageRun run("pll_uart", "const:0", std::move(options));
  const Ticks frame = uart_frame(43, 26, period_of(80'000'000));
  ASSERT_EQ(run.machine.run(Limits{std::nullopt, start + 30 * frame}).exit_code, ExitCode::ok);
  std::vector<Ticks> overruns;
  for (const auto& d : run.machine.diagnostics()) {
    if (d.text.starts_with("UART0: byte") && d.text.find("overrun") != std::string::npos) overruns.push_back(d.time);
  }
  ASSERT_EQ(overruns.size(), 8U);
  // The first of them is the 17th byte, due 16 frames after the first.
  EXPECT_EQ(overruns[0], start + 16 * frame);
  for (std::size_t i = 1; i < overruns.size(); ++i) EXPECT_EQ(overruns[i] - overruns[i - 1], frame) << i;
}

// SYSDIV moves the clock twice inside one block (sysdiv_bypass.cpp): each
// access after a change is placed from that change at the new clock, so
// the trace's times never go back, with the shortcuts or without.
class SysdivInsideABlock : public ::testing::TestWithParam<bool> {};

TEST_P(SysdivInsideABlock, TraceTimesNeverDecrease) {
  MachineOptions options;
  options.reference = GetParam();
  std::vector<AccessRecord> trace;
  options.on_access = [&](const AccessRecord& r) { trace.push_back(r); };
  ImageRun run("sysdiv_bypass", "const:0", std::move(options));
  ASSERT_EQ(run.machine.run(testing::lines(3)).exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r2\n\r3\n\r");
  std::size_t changes = 0;
  for (std::size_t i = 1; i < trace.size(); ++i) {
    ASSERT_GE(trace[i].time, trace[i - 1].time) << "access " << i << " at PC " << trace[i].pc << " after PC "
                                                << trace[i - 1].pc;
    if (trace[i].write && trace[i].address == 0x400F'E070) ++changes;
  }
  EXPECT_GE(changes, 4U) << "two changes of the clock per line";
}

INSTANTIATE_TEST_SUITE_P(Modes, SysdivInsideABlock, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Reference" : "Shortcuts"; });

TEST(ClockImages, SysTickAt1kHzWakesWfiAndALineLeavesEvery100Ms) {
  ImageRun run("systick_wfi");
  const auto result = run.machine.run(testing::lines(5));
  ASSERT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r2\n\r3\n\r4\n\r5\n\r");
  const auto& bytes = run.machine.serial();
  ASSERT_EQ(bytes.size(), 15U);
  const Ticks frame_ticks = uart_frame(104, 17, period_of(16'000'000));
  const Ticks tenth = ticks_from_seconds(0.1);
  // Line n is written at the n-hundredth SysTick, n x 100 ms after the start
  // plus a few clocks of handler and main; its bytes follow back to back, a
  // frame apart (16,682.5 clocks: to the clock edge the UART rounds it to).
  const Ticks clock = period_of(16'000'000);
  for (std::size_t line = 0; line < 5; ++line) {
    SCOPED_TRACE(line);
    const Ticks latency = bytes[3 * line].time - (line + 1) * tenth;
    EXPECT_GE(latency, frame_ticks);
    EXPECT_LT(latency, frame_ticks + ticks_from_seconds(50e-6));
    // Every line takes the same path from its SysTick: the same latency to the clock.
    EXPECT_EQ(bytes[3 * line].time, bytes[0].time + line * tenth);
    for (std::size_t i = 3 * line + 1; i < 3 * line + 3; ++i) {
      EXPECT_GT(bytes[i].time - bytes[i - 1].time, frame_ticks - clock);
      EXPECT_LT(bytes[i].time - bytes[i - 1].time, frame_ticks + clock);
    }
  }
}

}  // namespace
}  // namespace vboard
