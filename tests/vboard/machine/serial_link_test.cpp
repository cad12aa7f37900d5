// Another UART's line through SerialLink: bytes out at their stop bits,
// bytes typed at a pty into the receiver, on the uart1_hello image (which
// echoes UART1's input on UART0).
#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "firmware_run.h"
#include "serial_link.h"

namespace vboard {
namespace {

using testing::FakePort;

TEST(SerialLink, CarriesAnotherUartBothWays) {
  testing::ImageRun run("uart1_hello");
  FakePort port("echo");
  std::vector<std::string> warnings;
  SerialLink link(run.machine.board(), 1, port, [&](const std::string& text, Ticks) { warnings.push_back(text); });
  run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.05)});
  link.finish(run.machine.now());
  EXPECT_EQ(port.sent, "UART1\n\r");
  EXPECT_EQ(run.text(), "UART0\n\recho");
  EXPECT_TRUE(warnings.empty());
  // The typed bytes were looked for after 10 ms and came in one frame apart.
  const auto& bytes = run.machine.serial();
  ASSERT_EQ(bytes.size(), 11U);
  const Ticks frame = testing::uart_frame(8, 44, period_of(16'000'000));
  EXPECT_GT(bytes[7].time, ticks_from_seconds(0.01) + frame);
  for (std::size_t i = 8; i < 11; ++i) EXPECT_EQ(bytes[i].time - bytes[i - 1].time, frame) << i;
}

TEST(SerialLink, AFailedWriteEndsTheRunThereAsAHostIoError) {
  testing::ImageRun run("uart1_hello");
  FakePort port("");
  port.full = true;
  SerialLink link(run.machine.board(), 1, port, {}, [&](const std::string& what) { run.machine.host_failure(what); });
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(1.0)});
  EXPECT_EQ(result.exit_code, ExitCode::host_io);
  EXPECT_EQ(result.reason, EndReason::fault);
  EXPECT_LT(run.machine.now(), ticks_from_seconds(0.01)) << "at the first byte's stop bit, not the run's limit";
  EXPECT_TRUE(link.failure_reported());
  ASSERT_EQ(run.machine.diagnostics().size(), 1U);
  EXPECT_EQ(run.machine.diagnostics()[0].text.rfind("host I/O error: cannot write serial output fake", 0), 0U);
}

TEST(SerialLink, WarnsOnceWhenNoPinCarriesTheLine) {
  testing::ImageRun run("uart1_hello");
  FakePort port("");
  std::vector<std::string> warnings;
  SerialLink link(run.machine.board(), 3, port, [&](const std::string& text, Ticks) { warnings.push_back(text); });
  run.machine.board().uart(3).on_transmit(0x41, 0, 1);  // as a frame of UART3 would start
  run.machine.board().uart(3).on_transmit(0x42, 1, 2);
  link.finish(2);
  EXPECT_TRUE(port.sent.empty());
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "U3Tx not routed: UART3 sent 0x41 while no pin carries U3Tx (GPIODEN, GPIOAFSEL, GPIOPCTL): not on the wire");
}

}  // namespace
}  // namespace vboard
