// The wall-clock pacer's wait on a port: it takes typed bytes as they come,
// but a port full of input nobody can take yet is not waited on, or the
// wait would wake at once, for ever (a flood into the pty burning a core).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "pacer.h"
#include "unique_fd.h"
#include "serial_port.h"

namespace vboard {
namespace {

// Reads as a pty with input always waiting: a pipe with bytes in it.
class FloodedPort final : public SerialPort {
 public:
  FloodedPort() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe(fds.data()), 0);
    read_end_ = posix::UniqueFd(fds[0]);
    write_end_ = posix::UniqueFd(fds[1]);
    EXPECT_EQ(::write(write_end_.get(), "flood", 5), 5);
  }
  int input_fd() const override { return read_end_.get(); }
  bool interactive() const override { return true; }
  std::string describe() const override { return "flooded"; }

 protected:
  Written write_out(std::span<const std::uint8_t> bytes) override { return {bytes.size(), false}; }

 private:
  posix::UniqueFd read_end_;
  posix::UniqueFd write_end_;
};

TEST(Pacer, DoesNotWaitOnInputItCannotTake) {
  FloodedPort port;
  int looks = 0;
  Pacer pacer(&port, nullptr, [&looks](Ticks) {
    ++looks;
    return false;  // the backlog is full
  });
  const auto started = std::chrono::steady_clock::now();
  pacer.hold(0, ticks_from_seconds(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  EXPECT_LT(looks, 10) << "the wait woke on input it could not take";
}

}  // namespace
}  // namespace vboard
