// A serial port (or pseudo-terminal) opened the way terminal programs do:
// non-blocking, raw, 8N1 at a standard rate, and exclusive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace adcmon {

// The rates termios can set.
const std::vector<unsigned>& standard_baud_rates();

class SerialPort {
 public:
  // Throws Failure with Exit::no_device, permission_denied, not_a_terminal,
  // in_use or io_error, and a message that names `path`.
  static SerialPort open(const std::string& path, unsigned baud);

  SerialPort(SerialPort&&) noexcept = default;
  SerialPort& operator=(SerialPort&&) noexcept = default;
  ~SerialPort();

  struct ReadResult {
    std::size_t bytes = 0;  // 0: nothing waiting (or the device is gone)
    bool gone = false;      // end of file or EIO: unplugged, or the other end of a pty closed
    int error = 0;          // errno behind `gone`, 0 for end of file
  };
  ReadResult read_some(std::span<std::uint8_t> buffer);

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }

 private:
  SerialPort(posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  posix::UniqueFd fd_;
  std::string path_;
};

}  // namespace adcmon
