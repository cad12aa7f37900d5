// The readings on their way to the broker, in a file of fixed size: a ring
// of fixed-size records behind a header that says where the oldest
// unacknowledged one and the end are. Readings go in at the end and leave
// only once the broker has them, so that nothing is lost while it is away;
// when the ring is full, new readings are refused (and counted by the
// caller), the older ones kept in order. The file outlives the run: the next
// run on the same spool sends what this one could not. A file lock keeps two
// runs off one spool.
//
// Records are written before the header that counts them, so a run killed
// between the two leaves the header's view intact; each record and the
// header carry a checksum, and a spool that fails one is refused, not read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace adcmon::mqtt {

struct SpoolRecord {
  std::uint64_t run = 0;   // the publishing run's start, µs since the epoch
  std::uint64_t seq = 0;   // 1 for the run's first reading
  std::int64_t time_us = 0;  // the reading's time, µs since the epoch
  std::uint16_t value = 0;
  bool operator==(const SpoolRecord&) const = default;
};

class Spool {
 public:
  static constexpr std::uint64_t header_bytes = 64;
  static constexpr std::uint64_t record_bytes = 32;
  static constexpr std::uint64_t min_bytes = 4096;

  // Opens `path`, or creates it (and its directory) with room for `bytes`,
  // header included, reserved on the disk at once so that a full disk shows
  // now and not in the middle of an outage. Readings an earlier run left are
  // kept, oldest first, as many as the new size holds: dropped_at_open()
  // says how many did not fit. Throws Failure: Exit::in_use when another run
  // holds it, Exit::output_error naming the file otherwise.
  static Spool open(const std::string& path, std::uint64_t bytes);

  Spool(Spool&&) noexcept = default;
  Spool& operator=(Spool&&) noexcept = default;

  const std::string& path() const { return path_; }
  std::uint64_t capacity() const { return capacity_; }  // records
  // Records are numbered from the spool's creation on: head() is the oldest
  // kept, tail() the next to be written.
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_ + static_cast<std::uint64_t>(pending_.size() / record_bytes); }
  std::uint64_t written() const { return tail_; }  // the end of what flush() has written
  std::uint64_t size() const { return tail() - head_; }
  bool full() const { return size() == capacity_; }
  std::uint64_t dropped_at_open() const { return dropped_at_open_; }

  // False, and nothing kept, when full. Held in memory until flush().
  bool append(const SpoolRecord& record);
  // Writes the appended records, then the header. Throws Failure(Exit::output_error).
  void flush();
  // Up to out.size() records from `from` (head() <= from <= tail()) on;
  // returns how many. Only flushed records are read.
  std::size_t read(std::uint64_t from, std::span<SpoolRecord> out) const;
  // The records before `index` are acknowledged: forgets them, and says so
  // in the header.
  void release(std::uint64_t index);

 private:
  Spool(posix::UniqueFd fd, std::string path, std::uint64_t capacity)
      : fd_(std::move(fd)), path_(std::move(path)), capacity_(capacity) {}
  void write_at(std::uint64_t offset, const void* data, std::size_t size) const;
  void write_header() const;
  [[noreturn]] void fail(const std::string& what, int error) const;

  posix::UniqueFd fd_;
  std::string path_;
  std::uint64_t capacity_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;       // flushed
  std::vector<unsigned char> pending_;  // appended, not yet flushed
  std::uint64_t dropped_at_open_ = 0;
};

}  // namespace adcmon::mqtt
