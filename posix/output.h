// An output that a slow or stalled reader cannot hang: a pipe, FIFO or
// terminal is written without blocking, and a wait for its reader ends as
// soon as a stop (Ctrl-C, SIGTERM) is requested. A regular file is written
// straight through. Every failed write is an OutputError with errno's text;
// a reader that went away (EPIPE) is a status, not an error (the programs
// ignore SIGPIPE).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace posix {

// What ends a wait: a descriptor that turns readable (a signalfd), a flag a
// signal handler sets, or both.
struct StopSource {
  int fd = -1;
  const std::atomic<bool>* flag = nullptr;

  bool requested() const;
  // Waits until `fd` is ready for `events`, a stop is requested, or
  // `timeout_ms` has passed; true only if `fd` is ready.
  bool wait(int fd, short events, int timeout_ms) const;
};

// The line for an output whose open a stop cut short, waiting for the reader
// of a FIFO: nothing of it was written.
inline std::string not_written(const std::string& label) {
  return label + " not written: stopped while waiting for a reader";
}

class OutputError : public std::runtime_error {
 public:
  OutputError(const std::string& message, int error) : std::runtime_error(message), error_(error) {}
  int error() const noexcept { return error_; }

 private:
  int error_;
};

class Output {
 public:
  enum class Status {
    ok,           // all of it written
    reader_gone,  // EPIPE: the reader closed its end; nothing more is written
    stopped,      // a stop was requested while the reader was slow: the rest is dropped
  };

  // Creates or truncates `path`. A FIFO without a reader yet is waited for,
  // `on_wait` called once, until a reader comes or a stop is requested
  // (nullopt). `label` names the output in messages: "cannot create LABEL: ...".
  // Throws OutputError.
  static std::optional<Output> create(const std::string& path, const std::string& label, StopSource stop,
                                      const std::function<void()>& on_wait = {});
  // Writes to an inherited descriptor such as stdout. A pipe, FIFO or
  // terminal is opened afresh, non-blocking, so that the flag is not set on
  // the description the program shares with others.
  static Output adopt(int fd, const std::string& label, StopSource stop);

  // Adds to the buffer and writes it out once it is large.
  Status put(std::string_view bytes);
  Status flush();
  // Buffered bytes first, then `bytes`.
  Status write(std::string_view bytes);
  // For a file whose reader must take all of it (a dump, a log): a reader
  // that went away is an OutputError (EPIPE) too.
  Status write_all_or_throw(std::string_view bytes);

  // On a pipe, writes go in pieces that are atomic (at most PIPE_BUF) and
  // end at this byte where they can, so that a stop leaves whole records.
  void set_record_end(char byte) { record_end_ = byte; }

  int fd() const { return fd_; }
  const std::string& label() const { return label_; }
  std::uint64_t written() const { return written_; }  // bytes the reader was given
  bool reader_gone() const { return gone_; }

 private:
  enum class Kind { file, pipe, socket, other };
  Output(UniqueFd owned, int fd, Kind kind, std::string label, StopSource stop);
  Status write_now(std::string_view bytes);
  std::size_t piece(std::string_view bytes) const;

  static constexpr std::size_t buffer_limit = 64 * 1024;
  UniqueFd owned_;
  int fd_ = -1;
  Kind kind_ = Kind::other;
  std::string label_;
  StopSource stop_;
  std::string buffer_;
  char record_end_ = '\n';
  std::uint64_t written_ = 0;
  bool gone_ = false;
};

}  // namespace posix
