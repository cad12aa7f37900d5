// Where the board's serial line leads (--serial): the host's stdout, a
// pseudo-terminal a terminal program can open, or a file; and, for the pty,
// the bytes typed back, which the machine feeds to UART0's receiver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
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
  // Writes what is buffered. Never throws: a failed write is kept in
  // failure(), and nothing more is written after it or after closed().
  void flush();
  // The reader of stdout or of a FIFO has gone (EPIPE): the run can end normally.
  bool closed() const { return closed_; }
  // Why a write failed ("cannot write serial output PATH: No space left on
  // device"); empty while none has.
  const std::string& failure() const { return failure_; }
  // Bytes the far end was given: a pty with nobody reading drops bytes, as a
  // real line does, and a stopped or failed write drops the rest.
  std::uint64_t delivered() const { return delivered_; }

  // Bytes typed at the far end since the last call; never blocks.
  virtual std::size_t receive(std::span<std::uint8_t> out);
  // A descriptor to wait on for typed bytes, or -1.
  virtual int input_fd() const { return -1; }
  // Someone watches it as it happens (a terminal or a pty): pace to the wall clock by default.
  virtual bool interactive() const = 0;
  virtual std::string describe() const = 0;

 protected:
  struct Written {
    std::size_t bytes = 0;  // given to the far end
    bool gone = false;      // its reader closed it
  };
  // Throws posix::OutputError for a write that failed.
  virtual Written write_out(std::span<const std::uint8_t> bytes) = 0;

 private:
  static constexpr std::size_t buffer_limit = 64 * 1024;
  std::vector<std::uint8_t> buffer_;
  bool closed_ = false;
  std::string failure_;
  std::uint64_t delivered_ = 0;
};

// "stdout", "pty" or "file:PATH". A write to stdout or a FIFO that waits for a
// slow reader gives up once `stop` is requested; so does the open of a FIFO
// that has no reader yet (then nullptr). Throws SerialError with the reason.
// `what` names a file's output in its errors ("serial output PATH").
std::unique_ptr<SerialPort> open_serial_port(std::string_view spec, posix::StopSource stop = {},
                                             const std::function<void()>& on_wait = {},
                                             std::string_view what = "serial output");

// The accepted forms, for --help.
inline constexpr std::string_view serial_forms = "stdout | pty | file:PATH";

// Whether `spec` is one of serial_forms: checked with the command line, so
// that a form vboard does not know is a usage error, not a failed open.
bool is_serial_spec(std::string_view spec);

}  // namespace vboard
