// What the page is shown, kept apart from the port's loop: the loop hands
// over each reading and each change of state without waiting, and a thread
// of the feed's own moves them into a bounded history that the server's
// threads read from, each page at its own pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ring_buffer.h"
#include "spsc_queue.h"
#include "views.h"

namespace adcmon::web {

struct Reading {
  std::uint64_t seq = 0;                        // as in the CSV: 1 for the run's first reading
  std::chrono::system_clock::time_point time;  // as in the CSV
  std::uint16_t value = 0;
  bool after_gap = false;  // the first reading once the port is back after an outage
};

enum class PortState { opening, open, waiting, closed };
const char* name(PortState state);

// The terminal's figures, and where the port and the history stand.
struct Status {
  PortState port = PortState::opening;
  std::uint64_t readings = 0;   // all of the run's
  std::uint64_t bad_lines = 0;
  std::uint64_t lost = 0;       // readings the feed could not take: its queue was full
  std::uint64_t oldest = 0;     // seq of the oldest reading kept, 0 while there is none
  std::uint16_t last = 0;
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  double mean = 0;
  double rate = 0;  // lines per second over the last second
  bool operator==(const Status&) const = default;
};

// 24 MB at most: an hour and three quarters at 160 lines/s, 16 minutes at 1,000.
inline constexpr std::size_t history_capacity = 1'000'000;
// A minute at 1,000 lines/s, should the feed's thread be kept from running that long.
inline constexpr std::size_t queue_capacity = 65'536;

class Feed {
 public:
  explicit Feed(std::size_t capacity = history_capacity);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The port's loop, one thread: these neither wait nor allocate.
  // `arrival` is the reading's time on the steady clock, for the rate.
  void add(Clock::time_point arrival, const Reading& reading) noexcept;
  void set_port(PortState state) noexcept;
  void set_bad_lines(std::uint64_t count) noexcept;

  // Any thread.
  struct Slice {
    std::vector<Reading> readings;  // oldest first
    std::uint64_t skipped = 0;      // readings after the seq asked for that are no longer kept
  };
  // At most `limit` readings with a seq above `seq`.
  Slice after(std::uint64_t seq, std::size_t limit) const;
  // The seqs of the first and the last of the newest `limit` readings kept
  // below `seq` (newest first is how a page starts); nullopt when none is.
  struct Span {
    std::uint64_t first;
    std::uint64_t last;
  };
  std::optional<Span> before(std::uint64_t seq, std::size_t limit) const;
  std::uint64_t newest() const;  // seq of the newest reading kept, 0 while there is none
  struct Snapshot {
    std::uint64_t version;  // changes whenever the status does
    Status status;
  };
  Snapshot status() const;
  // Returns once there is a reading after `seq` or a status other than
  // `version`, once the feed is closed, or after `limit`.
  void wait(std::uint64_t seq, std::uint64_t version, std::chrono::milliseconds limit) const;
  // Wakes every waiter for good: the server is going down. What the port's
  // loop handed over last (its last readings, the port gone) is taken first,
  // so that the pages are told; the port's loop must have stopped handing over.
  void close();
  bool closed() const;

 private:
  struct Arrival {
    Clock::time_point steady;
    Reading reading;
  };
  void run(std::stop_token stop);
  void take_arrivals();
  void refresh_status();
  std::size_t take_arrivals_locked();  // these two with mutex_ held
  bool refresh_status_locked();         // true if the status changed

  SpscQueue<Arrival> queue_{queue_capacity};
  std::atomic<PortState> port_{PortState::opening};
  std::atomic<std::uint64_t> bad_lines_{0};
  std::atomic<std::uint64_t> lost_{0};
  bool gap_ = false;  // the port's loop's own: the port went away since the last reading

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  RingBuffer<Reading> history_;
  Stats stats_;
  Status status_;
  std::uint64_t version_ = 1;
  bool closed_ = false;

  std::jthread thread_;  // last: it starts once everything above is ready
};

}  // namespace adcmon::web
