#include "serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vboard {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes all of `bytes` to a blocking descriptor; false once the reader has gone.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

class FdPort final : public SerialPort {
 public:
  FdPort(posix::UniqueFd owned, int fd, std::string name, bool interactive)
      : owned_(std::move(owned)), fd_(fd), name_(std::move(name)), interactive_(interactive) {}

  bool interactive() const override { return interactive_; }
  std::string describe() const override { return name_; }

 protected:
  bool write_out(std::span<const std::uint8_t> bytes) override { return write_all(fd_, bytes); }

 private:
  posix::UniqueFd owned_;
  int fd_;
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
  bool write_out(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // full (nobody reads) or hung up: the bytes are lost, the line stays
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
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
  if (!closed_ && !write_out(buffer_)) closed_ = true;
  buffer_.clear();
}

std::size_t SerialPort::receive(std::span<std::uint8_t> out) {
  (void)out;
  return 0;
}

std::unique_ptr<SerialPort> open_serial_port(std::string_view spec) {
  if (spec == "stdout") {
    return std::make_unique<FdPort>(posix::UniqueFd(), STDOUT_FILENO, "stdout", isatty(STDOUT_FILENO) == 1);
  }
  if (spec == "pty") return std::make_unique<PtyPort>();
  constexpr std::string_view file_prefix = "file:";
  if (spec.starts_with(file_prefix) && spec.size() > file_prefix.size()) {
    const std::string path(spec.substr(file_prefix.size()));
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw SerialError(path + ": " + errno_text());
    const int raw = fd.get();
    return std::make_unique<FdPort>(std::move(fd), raw, path, false);
  }
  throw SerialError("bad --serial value '" + std::string(spec) + "': expected " + std::string(serial_forms));
}

}  // namespace vboard
