// The vboard executable with a pty that someone types into while the
// firmware waits for input: bytes typed after a longer wait than a stall's
// second come back echoed, virtual time keeps no faster than the wall
// clock meanwhile (also without --realtime), and a signal ends the waiting
// run normally.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "unique_fd.h"

namespace vboard {
namespace {

using test_support::ChildProcess;
using test_support::eventually;
using test_support::TempDir;
using namespace std::chrono_literals;

struct Typing {
  const char* name;
  const char* image;
  std::vector<std::string> arguments;
  std::string typed_on;   // the announcement of the pty to type into
  std::string echoed_on;  // and of the one the echo comes back on
  int signal;
};

std::ostream& operator<<(std::ostream& out, const Typing& c) { return out << c.name; }

const std::string uart0_pty = "vboard: serial on ";

// The path vboard announced after `announcement`, once it has.
std::string announced(const ChildProcess& vboard, const std::string& announcement) {
  std::string path;
  eventually([&] {
    const auto err = vboard.err();
    const auto at = err.find(announcement);
    const auto end = at == std::string::npos ? at : err.find('\n', at);
    if (end == std::string::npos) return false;
    path = err.substr(at + announcement.size(), end - at - announcement.size());
    return true;
  });
  return path;
}

posix::UniqueFd open_pty(const std::string& path) {
  return posix::UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

class TypedIntoAPty : public ::testing::TestWithParam<Typing> {};

TEST_P(TypedIntoAPty, ComesBackAfterALongWaitAndASignalEndsTheRun) {
  const Typing& c = GetParam();
  TempDir dir;
  std::vector<std::string> argv = {VBOARD_EXECUTABLE, "--serial", "pty", "--report"};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  argv.push_back(std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/" + c.image + ".elf");
  const auto started = std::chrono::steady_clock::now();
  ChildProcess vboard(argv, dir.path(), "vboard");
  const auto typed_path = announced(vboard, c.typed_on);
  const auto echoed_path = announced(vboard, c.echoed_on);
  ASSERT_FALSE(typed_path.empty() || echoed_path.empty()) << vboard.err();
  const auto typed = open_pty(typed_path);
  const auto echoed = open_pty(echoed_path);
  ASSERT_TRUE(typed && echoed) << typed_path << " " << echoed_path;

  // Longer than a second of virtual time, which keeps pace with the wall clock.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::write(typed.get(), "hello", 5), 5) << vboard.err();
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    char bytes[256];
    for (ssize_t n; (n = ::read(echoed.get(), bytes, sizeof bytes)) > 0;) seen.append(bytes, static_cast<std::size_t>(n));
    return seen.find("hello") != std::string::npos;
  }, 10s)) << "seen \"" << seen << "\"; " << vboard.err();

  vboard.signal(c.signal);
  EXPECT_EQ(vboard.wait(5s), 0) << vboard.err();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  const auto err = vboard.err();
  EXPECT_EQ(err.find("vboard: fault"), std::string::npos) << err;
  const auto at = err.find("\"virtual_s\":");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_LE(std::stod(err.substr(at + 12)), wall.count()) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, TypedIntoAPty,
    ::testing::Values(Typing{"Polled", "uart0_echo", {}, uart0_pty, uart0_pty, SIGINT},
                      Typing{"Sleeping", "irq_uart_echo", {}, uart0_pty, uart0_pty, SIGTERM},
                      // Nothing bounds the wait: it keeps the wall clock's pace all the same.
                      Typing{"PolledNotPaced", "uart0_echo", {"--no-realtime"}, uart0_pty, uart0_pty, SIGINT},
                      // uart1_hello echoes UART1's input on UART0.
                      Typing{"AnotherUart", "uart1_hello", {"--uart", "1=pty"}, "vboard: UART1 serial on ", uart0_pty,
                             SIGINT}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vboard
