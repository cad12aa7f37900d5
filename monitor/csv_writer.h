// The --csv file: `time,seq,value,volts`, one row per reading, flushed after
// every batch so that an interrupted run loses nothing it has shown, and
// says what it lost when a stop came while its reader was not taking rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "output.h"

namespace adcmon {

// 2026-12-22T03:04:05.123456Z
std::string iso8601_utc(std::chrono::system_clock::time_point time);
// The same, added to `out` without a string of its own: once per row or reading.
void append_iso8601_utc(std::string& out, std::chrono::system_clock::time_point time);
// The whole second of `time` in UTC, as strftime's `format` has it.
std::string utc_text(std::chrono::system_clock::time_point time, const char* format);

inline constexpr const char* csv_header = "time,seq,value,volts\n";
// One row, as the file has it (the page's download too).
void append_csv_row(std::string& out, std::chrono::system_clock::time_point time, std::uint64_t seq,
                    std::uint16_t value, double vref);

class CsvWriter {
 public:
  // Creates `path` and writes the header. A FIFO without a reader is waited
  // for, `on_wait` called once, until `stop` is requested (then nullopt); so
  // is a reader that is slow to take the rows. Throws
  // Failure(Exit::output_error) naming the file.
  static std::optional<CsvWriter> create(const std::string& path, double vref, posix::StopSource stop = {},
                                         const std::function<void()>& on_wait = {});

  // Both false once a stop came while the reader was not taking rows: the
  // rows it had not got are dropped, dropped() says which, and nothing more
  // is written. Throw Failure(Exit::output_error).
  bool row(std::chrono::system_clock::time_point time, std::uint64_t seq, std::uint16_t value);
  bool flush();

  struct Dropped {
    std::uint64_t rows = 0;
    std::uint64_t first_seq = 0;
    // The time of the last row the reader got, if any.
    std::optional<std::chrono::system_clock::time_point> last_written;
  };
  const std::optional<Dropped>& dropped() const { return dropped_; }
  const std::string& label() const { return file_.label(); }

 private:
  CsvWriter(posix::Output file, double vref) : file_(std::move(file)), vref_(vref) {}
  template <typename Write>
  bool guard(Write write);

  // A row given to the file and not yet known to have reached the reader:
  // at most a buffer's worth.
  struct Pending {
    std::uint64_t end;  // the file's size once it is written
    std::uint64_t seq;
    std::chrono::system_clock::time_point time;
  };

  posix::Output file_;
  double vref_;
  std::string row_;  // kept, so that a row costs no allocation
  std::uint64_t given_ = 0;  // bytes
  std::deque<Pending> pending_;
  std::optional<std::chrono::system_clock::time_point> last_written_;
  std::optional<Dropped> dropped_;
};

}  // namespace adcmon
