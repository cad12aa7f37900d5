// Where the board's serial line leads (--serial): the host's stdout, a
// pseudo-terminal a terminal program can open, or a file; and, for the pty,
// the bytes typed back, which the machine feeds to UART0's receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace vboard {

class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Bytes are buffered until flush() (or until the buffer is large).
  void send(std::uint8_t byte);
  // Writes what is buffered; a byte the far end cannot take now is dropped,
  // as on a real line nobody listens to.
  void flush();
  // The far end is gone for good (stdout closed): the run can end.
  bool closed() const { return closed_; }

  // Bytes typed at the far end since the last call; never blocks.
  virtual std::size_t receive(std::span<std::uint8_t> out);
  // A descriptor to wait on for typed bytes, or -1.
  virtual int input_fd() const { return -1; }
  // Someone watches it as it happens (a terminal or a pty): pace to the wall clock by default.
  virtual bool interactive() const = 0;
  virtual std::string describe() const = 0;

 protected:
  // Returns false when the far end has gone for good.
  virtual bool write_out(std::span<const std::uint8_t> bytes) = 0;

 private:
  static constexpr std::size_t buffer_limit = 64 * 1024;
  std::vector<std::uint8_t> buffer_;
  bool closed_ = false;
};

// "stdout", "pty" or "file:PATH". Throws SerialError with the reason.
std::unique_ptr<SerialPort> open_serial_port(std::string_view spec);

// The accepted forms, for --help.
inline constexpr std::string_view serial_forms = "stdout | pty | file:PATH";

}  // namespace vboard
