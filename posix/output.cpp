#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace posix {

namespace {

// How often a wait looks at a stop flag, which no descriptor announces.
constexpr int flag_poll_ms = 100;

std::string reason(int error) { return std::strerror(error); }

}  // namespace

bool StopSource::requested() const {
  if (flag != nullptr && flag->load()) return true;
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool StopSource::wait(int target, short events, int timeout_ms) const {
  if (requested()) return false;
  pollfd fds[2] = {{target, events, 0}, {fd, POLLIN, 0}};
  const int timeout = flag != nullptr && (timeout_ms < 0 || timeout_ms > flag_poll_ms) ? flag_poll_ms : timeout_ms;
  if (::poll(fds, fd >= 0 ? 2 : 1, timeout) <= 0) return false;
  return fds[0].revents != 0 && !requested();
}

Output::Output(UniqueFd owned, int fd, Kind kind, std::string label, StopSource stop)
    : owned_(std::move(owned)), fd_(fd), kind_(kind), label_(std::move(label)), stop_(stop) {}

std::optional<Output> Output::create(const std::string& path, const std::string& label, StopSource stop,
                                     const std::function<void()>& on_wait) {
  bool waited = false;
  for (;;) {
    // O_NONBLOCK: a FIFO opens at once or fails with ENXIO instead of
    // blocking until a reader comes.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd) {
      struct stat info {};
      const Kind kind = ::fstat(fd.get(), &info) == 0 && S_ISFIFO(info.st_mode) ? Kind::pipe
                        : S_ISREG(info.st_mode)                                 ? Kind::file
                                                                                : Kind::other;
      const int raw = fd.get();
      return Output(std::move(fd), raw, kind, label, stop);
    }
    const int error = errno;
    struct stat info {};
    const bool fifo = error == ENXIO && ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    if (error != EINTR && !fifo) throw OutputError("cannot create " + label + ": " + reason(error), error);
    if (fifo && !std::exchange(waited, true) && on_wait) on_wait();
    stop.wait(-1, 0, flag_poll_ms);
    if (stop.requested()) return std::nullopt;
  }
}

Output Output::adopt(int fd, const std::string& label, StopSource stop) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Output(UniqueFd(), fd, Kind::other, label, stop);
  if (S_ISSOCK(info.st_mode)) return Output(UniqueFd(), fd, Kind::socket, label, stop);
  if (S_ISREG(info.st_mode)) return Output(UniqueFd(), fd, Kind::file, label, stop);
  const Kind kind = S_ISFIFO(info.st_mode) ? Kind::pipe : Kind::other;
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd fresh(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fresh) {
      const int raw = fresh.get();
      return Output(std::move(fresh), raw, kind, label, stop);
    }
  }
  // No /proc, or a pipe whose reader has already gone: blocking writes,
  // which a signal still interrupts (EINTR).
  return Output(UniqueFd(), fd, kind, label, stop);
}

Output::Status Output::put(std::string_view bytes) {
  if (gone_) return Status::reader_gone;
  buffer_.append(bytes);
  return buffer_.size() >= buffer_limit ? flush() : Status::ok;
}

Output::Status Output::flush() {
  const std::string pending = std::move(buffer_);
  buffer_.clear();
  return write_now(pending);
}

Output::Status Output::write(std::string_view bytes) {
  if (!buffer_.empty()) {
    if (const auto status = flush(); status != Status::ok) return status;
  }
  return write_now(bytes);
}

Output::Status Output::write_all_or_throw(std::string_view bytes) {
  const auto status = write(bytes);
  if (status == Status::reader_gone) throw OutputError("cannot write " + label_ + ": " + reason(EPIPE), EPIPE);
  return status;
}

std::size_t Output::piece(std::string_view bytes) const {
  if (kind_ != Kind::pipe || bytes.size() <= PIPE_BUF) return bytes.size();
  const auto end = bytes.substr(0, PIPE_BUF).rfind(record_end_);
  return end == std::string_view::npos ? PIPE_BUF : end + 1;
}

Output::Status Output::write_now(std::string_view bytes) {
  if (gone_) return Status::reader_gone;
  while (!bytes.empty()) {
    const std::size_t size = piece(bytes);
    const ssize_t n = kind_ == Kind::socket ? ::send(fd_, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd_, bytes.data(), size);
    if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = n == 0 ? EAGAIN : errno;
    if (error == EPIPE) {
      gone_ = true;
      return Status::reader_gone;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      // Full: wait for room, or give up the rest once a stop is requested.
      if (stop_.requested()) return Status::stopped;
      if (error != EINTR) stop_.wait(fd_, POLLOUT, -1);
      continue;
    }
    throw OutputError("cannot write " + label_ + ": " + reason(error), error);
  }
  return Status::ok;
}

}  // namespace posix
