// A serial port's far end for the machine tests: it types `typed` (once
// `ready` holds, if given) and keeps what it was sent, or refuses it once
// `full`. It counts as a pty: interactive, with a descriptor to wait on.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "serial_port.h"

namespace vboard::testing {

class FakePort final : public SerialPort {
 public:
  explicit FakePort(std::string typed, std::function<bool()> ready = {})
      : typed_(std::move(typed)), ready_(std::move(ready)) {}
  std::string sent;
  bool full = false;

  std::size_t receive(std::span<std::uint8_t> out) override {
    if (ready_ && !ready_()) return 0;
    const auto n = std::min(out.size(), typed_.size());
    std::copy_n(typed_.begin(), n, out.begin());
    typed_.erase(0, n);
    return n;
  }
  int input_fd() const override { return 0; }
  bool interactive() const override { return true; }
  std::string describe() const override { return "fake"; }

 protected:
  Written write_out(std::span<const std::uint8_t> bytes) override {
    if (full) throw posix::OutputError("cannot write serial output fake: No space left on device", ENOSPC);
    sent.append(bytes.begin(), bytes.end());
    return {bytes.size(), false};
  }

 private:
  std::string typed_;
  std::function<bool()> ready_;
};

}  // namespace vboard::testing
