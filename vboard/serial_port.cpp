#include "serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "input_file.h"

namespace vboard {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stdout or a file: every byte is written, waiting for a slow reader until a stop.
class OutputPort final : public SerialPort {
 public:
  OutputPort(posix::Output output, std::string name, bool interactive)
      : output_(std::move(output)), name_(std::move(name)), interactive_(interactive) {
    output_.set_record_end('\r');  // a line ends with LF CR
  }

  bool interactive() const override { return interactive_; }
  std::string describe() const override { return name_; }

 protected:
  Written write_out(std::span<const std::uint8_t> bytes) override {
    const auto before = output_.written();
    const auto status = output_.write(as_text(bytes));
    return {static_cast<std::size_t>(output_.written() - before), status == posix::Output::Status::reader_gone};
  }

 private:
  posix::Output output_;
  std::string name_;
  bool interactive_;
};

void make_raw(int fd, const std::string& what) {
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) throw SerialError(what + ": " + errno_text());
  cfmakeraw(&mode);
  if (tcsetattr(fd, TCSANOW, &mode) != 0) throw SerialError(what + ": " + errno_text());
}

// The master side of a pseudo-terminal. The slave stays open here too, so
// that the pty lives while no terminal program has it open, and a program
// that closes it does not hang up the line.
class PtyPort final : public SerialPort {
 public:
  PtyPort() {
    master_ = posix::UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!master_) throw SerialError("cannot open a pseudo-terminal: " + errno_text());
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
      throw SerialError("cannot unlock the pseudo-terminal: " + errno_text());
    }
    const char* name = ptsname(master_.get());
    if (name == nullptr) throw SerialError("cannot name the pseudo-terminal: " + errno_text());
    path_ = name;
    slave_ = posix::UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!slave_) throw SerialError(path_ + ": " + errno_text());
    // Raw on both ends: no CR/LF translation, no echo, no line editing.
    make_raw(slave_.get(), path_);
    make_raw(master_.get(), path_);
  }

  std::size_t receive(std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(master_.get(), out.data(), out.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  int input_fd() const override { return master_.get(); }
  bool interactive() const override { return true; }
  std::string describe() const override { return path_; }

 protected:
  Written write_out(std::span<const std::uint8_t> bytes) override {
    Written written;
    while (written.bytes < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + written.bytes, bytes.size() - written.bytes);
      if (n >= 0) {
        written.bytes += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // Full (nobody reads) or hung up: the bytes are lost, the line stays.
      if (errno == EAGAIN || errno == EIO) break;
      throw posix::OutputError("cannot write serial output " + path_ + ": " + errno_text(), errno);
    }
    return written;
  }

 private:
  posix::UniqueFd master_;
  posix::UniqueFd slave_;
  std::string path_;
};

}  // namespace

void SerialPort::send(std::uint8_t byte) {
  buffer_.push_back(byte);
  if (buffer_.size() >= buffer_limit) flush();
}

void SerialPort::flush() {
  if (buffer_.empty()) return;
  if (!closed_ && failure_.empty()) {
    try {
      const auto written = write_out(buffer_);
      delivered_ += written.bytes;
      closed_ = written.gone;
    } catch (const posix::OutputError& e) {
      failure_ = e.what();
    }
  }
  buffer_.clear();
}

std::size_t SerialPort::receive(std::span<std::uint8_t> out) {
  (void)out;
  return 0;
}

namespace {

constexpr std::string_view file_prefix = "file:";

}  // namespace

bool is_serial_spec(std::string_view spec) {
  return spec == "stdout" || spec == "pty" || (spec.starts_with(file_prefix) && spec.size() > file_prefix.size());
}

std::unique_ptr<SerialPort> open_serial_port(std::string_view spec, posix::StopSource stop,
                                             const std::function<void()>& on_wait, std::string_view what) {
  if (spec == "stdout") {
    return std::make_unique<OutputPort>(posix::Output::adopt(STDOUT_FILENO, "standard output", stop), "stdout",
                                        isatty(STDOUT_FILENO) == 1);
  }
  if (spec == "pty") return std::make_unique<PtyPort>();
  if (is_serial_spec(spec)) {
    const std::string path(spec.substr(file_prefix.size()));
    try {
      auto output = posix::Output::create(path, std::string(what) + " " + path, stop, on_wait);
      if (!output) return nullptr;
      return std::make_unique<OutputPort>(std::move(*output), path, false);
    } catch (const posix::OutputError& e) {
      throw SerialError(e.what());
    }
  }
  throw SerialError("bad --serial value " + posix::quote_prefix(spec) + ": expected " + std::string(serial_forms));
}

}  // namespace vboard
