// The images of the timer-triggered converter, the interrupt-fed UART and
// the LaunchPad's switches (tests/images/, built for the test run only):
// their exact bytes on the wire and the virtual times they leave at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "pin_drive.h"
#include "thumb.h"

namespace vboard {
namespace {

using testing::ImageRun;
using testing::PinHistory;


constexpr Ticks clocks(std::uint64_t n) { return n * period_of(16'000'000); }
// 8N1 at IBRD 8, FBRD 44 from 16 MHz: 10 bits of 556 / 4 clocks.
constexpr Ticks frame_115200 = testing::uart_frame(8, 44, period_of(16'000'000));

// `lines` lines, or a second of virtual time if they do not come.
Limits within_a_second(std::uint64_t lines) { return Limits{lines, ticks_from_seconds(1)}; }

TEST(DeviceImages, Timer0ATriggersSequencer3AndMainPrintsEachQueuedResult) {
  ImageRun run("irq_timer_adc", "ramp:1");
  ASSERT_EQ(run.machine.run(within_a_second(10)).exit_code, ExitCode::ok);
  // The timer, enabled within the first 100 µs, times out every 10 ms; each
  // conversion ends 1 µs later and reads the ramp's 4095 x (fraction of the
  // second) then: k x 10 ms plus at most 101 µs gives these counts.
  EXPECT_EQ(run.text(), "41\n\r82\n\r123\n\r164\n\r205\n\r246\n\r287\n\r328\n\r369\n\r410\n\r");
  const auto& bytes = run.machine.serial();
  std::vector<Ticks> line_starts{bytes.at(0).time};
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i - 1].value == '\r') line_starts.push_back(bytes[i].time);
    // Within a line the bytes leave back to back from the FIFO.
    if (bytes[i - 1].value != '\r') {
      EXPECT_EQ(bytes[i].time - bytes[i - 1].time, frame_115200) << i;
    }
  }
  ASSERT_EQ(line_starts.size(), 10U);
  // One line per timeout, each the same handler and main path after it: as
  // long as the numbers have as many digits (more take longer to convert),
  // and but for the divisions by 10 that convert them, whose time goes by
  // their operands.
  const std::vector<std::size_t> digits{2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
  const auto division_clocks = [](std::uint32_t n) {
    std::uint64_t sum = 0;
    do {
      sum += thumb::divide_clocks(false, n, 10);
      n /= 10;
    } while (n != 0);
    return sum;
  };
  for (std::size_t k = 1; k < line_starts.size(); ++k) {
    const auto apart = line_starts[k] - line_starts[k - 1];
    if (digits[k] == digits[k - 1]) {
      const auto n = static_cast<std::uint32_t>(41 * (k + 1));
      EXPECT_EQ(apart, clocks(160'000 + division_clocks(n) - division_clocks(n - 41))) << k;
    } else {
      EXPECT_GT(apart, clocks(160'000)) << k;
      EXPECT_LT(apart, clocks(160'000) + ticks_from_seconds(5e-6)) << k;
    }
  }
  EXPECT_GT(line_starts[0], ticks_from_seconds(0.01) + frame_115200);
  EXPECT_LT(line_starts[0], ticks_from_seconds(0.01) + frame_115200 + ticks_from_seconds(150e-6));
}

TEST(DeviceImages, Uart0FedByItsTransmitInterruptSendsBackToBack) {
  ImageRun run("irq_uart_tx");
  ASSERT_EQ(run.machine.run(within_a_second(8)).exit_code, ExitCode::ok);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "0123456789\n\r";
  EXPECT_EQ(run.text(), expected);
  const auto& bytes = run.machine.serial();
  ASSERT_EQ(bytes.size(), 96U);
  // The handler refills the FIFO at two bytes left: the wire never idles.
  for (std::size_t i = 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i].time - bytes[i - 1].time, frame_115200) << i;
  EXPECT_LT(bytes[0].time, frame_115200 + ticks_from_seconds(50e-6));
}

TEST(DeviceImages, SwitchesRaisePortFsEdgeInterrupt) {
  PinHistory led(PinId{'F', 1});
  MachineOptions options;
  options.on_pin = led.listener();
  ImageRun run("irq_button", "const:0", std::move(options));
  auto& board = run.machine.board();
  const std::vector<PinSetting> presses{parse_pin_setting("PF4=0@0.25"), parse_pin_setting("PF4=1@0.3"),
                                        parse_pin_setting("PF0=0@0.5"), parse_pin_setting("PF0=1@0.55"),
                                        parse_pin_setting("PF4=0@0.75")};
  const PinDriver driver(board, presses,
                         [&run](const std::string& what, Ticks when) { run.machine.input_refused(what, when); });
  ASSERT_EQ(run.machine.run(Limits{std::nullopt, ticks_from_seconds(1)}).exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "SW1\n\rSW2\n\rSW1\n\r");
  const auto& bytes = run.machine.serial();
  ASSERT_EQ(bytes.size(), 15U);
  // Each line's bytes follow one frame apart, starting one frame and the
  // handler's few microseconds after the press; releases print nothing.
  for (const auto& [line, pressed] : {std::pair{0UL, 0.25}, std::pair{1UL, 0.5}, std::pair{2UL, 0.75}}) {
    SCOPED_TRACE(line);
    const auto first = bytes[5 * line].time;
    EXPECT_GE(first, ticks_from_seconds(pressed) + frame_115200);
    EXPECT_LT(first, ticks_from_seconds(pressed) + frame_115200 + ticks_from_seconds(50e-6));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(bytes[5 * line + i].time - bytes[5 * line + i - 1].time, frame_115200);
  }
  // The red LED, low once the port is set up, toggles on each press.
  const auto& changes = led.changes;
  ASSERT_EQ(led.count, 4U);
  EXPECT_EQ(changes[0].level, PinLevel::low);
  EXPECT_LT(changes[0].time, ticks_from_seconds(0.25));
  EXPECT_EQ(changes[1].level, PinLevel::high);
  EXPECT_EQ(changes[2].level, PinLevel::low);
  EXPECT_EQ(changes[3].level, PinLevel::high);
  EXPECT_LT(changes[2].time - ticks_from_seconds(0.5), ticks_from_seconds(20e-6));
}

}  // namespace
}  // namespace vboard
