// Bytes typed into UART0's port while the firmware waits for them, on the
// echo images: polling UARTFR.RXFE (uart0_echo) and asleep in WFI until the
// receive interrupt (irq_uart_echo). They arrive as --rx bytes would, and
// the wait for them is no stall; once --rx has ended, only a bound on the
// run keeps the wait from being one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_port.h"
#include "firmware_run.h"

namespace vboard {
namespace {

using testing::FakePort;
using testing::ImageRun;

const Ticks frame = testing::uart_frame(8, 44, period_of(16'000'000));
const Ticks typed_at = ticks_from_seconds(1.5);  // later than a stall's second

class TypedInput : public ::testing::TestWithParam<const char*> {};

// The machine with a port that types "hello" once virtual time reaches
// 1.5 s; `noticed`: the time the machine first looked then.
struct TypedRun {
  explicit TypedRun(const char* image)
      : port("hello",
             [this] {
               if (run.machine.now() < typed_at) return false;
               if (noticed == 0) noticed = run.machine.now();
               return true;
             }),
        run(image, "const:0", options(port)) {}
  static MachineOptions options(FakePort& port) {
    MachineOptions o;
    o.serial = &port;
    return o;
  }
  FakePort port;
  ImageRun run;
  Ticks noticed = 0;
};

TEST_P(TypedInput, ComesBackEchoedAfterALongWaitWithNoStall) {
  TypedRun typed(GetParam());
  const auto result = typed.run.machine.run(Limits{std::nullopt, ticks_from_seconds(2.0)});

  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(result.reason, EndReason::time);
  EXPECT_EQ(typed.run.text(), "hello");
  const auto& bytes = typed.run.machine.serial();
  ASSERT_EQ(bytes.size(), 5U);
  // Looked for every 10 ms of the wait; echoed within a few frames (the
  // receive time-out is 32 bit periods), one frame apart or more.
  EXPECT_GT(bytes[0].time, typed_at + frame);
  EXPECT_LT(bytes[0].time, typed_at + ticks_from_seconds(0.01) + 10 * frame);
  for (std::size_t i = 1; i < bytes.size(); ++i) EXPECT_GE(bytes[i].time - bytes[i - 1].time, frame) << i;
}

TEST_P(TypedInput, ArrivesAsTheSameBytesFromRxWould) {
  TypedRun typed(GetParam());
  typed.run.machine.run(Limits{std::nullopt, ticks_from_seconds(2.0)});
  ASSERT_EQ(typed.run.text(), "hello");
  const auto& a = typed.run.machine.serial();
  // The same bytes at the same times as --rx bytes due where the typed ones
  // were: typed during a poll, they are due at its read, a few clocks before
  // the end of its block, which now() tells; asleep, at the moment itself.
  // Echoed one by one, each is seen by a poll's read: bytes due a clock
  // apart can be seen a turn apart, so only the right start gives them all.
  const Ticks clock = period_of(16'000'000);
  std::optional<unsigned> before;
  for (unsigned k = 0; k <= 8 && !before; ++k) {
    MachineOptions options;
    options.rx = {'h', 'e', 'l', 'l', 'o'};
    options.rx_start = typed.noticed - k * clock;
    ImageRun from_rx(GetParam(), "const:0", options);
    from_rx.machine.run(Limits{std::nullopt, ticks_from_seconds(2.0)});
    ASSERT_EQ(from_rx.text(), "hello");
    const auto& b = from_rx.machine.serial();
    bool same = b.size() == a.size();
    for (std::size_t i = 0; same && i < a.size(); ++i) same = b[i].time == a[i].time;
    if (same) before = k;
  }
  ASSERT_TRUE(before) << "no --rx start in the 8 clocks up to the one noticed gives the typed bytes' times";
}

INSTANTIATE_TEST_SUITE_P(Echoes, TypedInput, ::testing::Values("uart0_echo", "irq_uart_echo"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
}  // namespace vboard
