#include "feed.h"

#include <algorithm>

#include "quiet_thread.h"

namespace adcmon::web {

namespace {

using namespace std::chrono_literals;

// Batches of about 50 readings at 1,000 lines/s: smooth on the page, few wake-ups.
constexpr auto take_interval = 50ms;
constexpr auto status_interval = 250ms;

}  // namespace

const char* name(PortState state) {
  switch (state) {
    case PortState::opening: return "opening";
    case PortState::open: return "open";
    case PortState::waiting: return "waiting";
    case PortState::closed: return "closed";
  }
  return "unknown";
}

Feed::Feed(std::size_t capacity) : history_(capacity), thread_(quiet_thread([this](std::stop_token stop) { run(stop); })) {}

Feed::~Feed() { close(); }

void Feed::add(Clock::time_point arrival, const Reading& reading) noexcept {
  Arrival arrived{arrival, reading};
  arrived.reading.after_gap = arrived.reading.after_gap || gap_;
  if (queue_.try_push(arrived)) {
    gap_ = false;
  } else {
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Feed::set_port(PortState state) noexcept {
  if (state == PortState::waiting || state == PortState::closed) gap_ = true;
  port_.store(state, std::memory_order_relaxed);
}

void Feed::set_bad_lines(std::uint64_t count) noexcept { bad_lines_.store(count, std::memory_order_relaxed); }

void Feed::run(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleep;
  auto next_status = Clock::now();
  while (!stop.stop_requested()) {
    take_arrivals();
    if (Clock::now() >= next_status) {
      refresh_status();
      next_status += status_interval;
    }
    std::unique_lock lock(sleep_mutex);
    sleep.wait_for(lock, stop, take_interval, [] { return false; });
  }
}

void Feed::take_arrivals() {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    taken = take_arrivals_locked();
  }
  if (taken > 0) changed_.notify_all();
}

std::size_t Feed::take_arrivals_locked() {
  return queue_.drain([&](const Arrival& arrival) {
    history_.push(arrival.reading);
    stats_.add(arrival.steady, arrival.reading.value);
  });
}

void Feed::refresh_status() {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = refresh_status_locked();
  }
  if (changed) changed_.notify_all();
}

bool Feed::refresh_status_locked() {
  Status status;
  status.port = port_.load(std::memory_order_relaxed);
  status.readings = history_.empty() ? 0 : history_.newest().seq;
  status.bad_lines = bad_lines_.load(std::memory_order_relaxed);
  status.lost = lost_.load(std::memory_order_relaxed);
  status.oldest = history_.empty() ? 0 : history_[0].seq;
  if (stats_.count() > 0) {
    status.last = stats_.last();
    status.min = stats_.min();
    status.max = stats_.max();
    status.mean = stats_.mean();
    status.rate = stats_.rate(Clock::now());
  }
  if (status == status_) return false;
  status_ = status;
  ++version_;
  return true;
}

Feed::Slice Feed::after(std::uint64_t seq, std::size_t limit) const {
  Slice slice;
  std::lock_guard lock(mutex_);
  // Seqs increase along the history; it has gaps only where the queue was full.
  std::size_t lo = 0;
  std::size_t hi = history_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (history_[mid].seq <= seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 && !history_.empty() && history_[0].seq > seq + 1) slice.skipped = history_[0].seq - seq - 1;
  const std::size_t end = std::min(history_.size(), lo + limit);
  slice.readings.reserve(end - lo);
  for (std::size_t i = lo; i < end; ++i) slice.readings.push_back(history_[i]);
  return slice;
}

std::optional<Feed::Span> Feed::before(std::uint64_t seq, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::size_t lo = 0;
  std::size_t hi = history_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (history_[mid].seq < seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 || limit == 0) return std::nullopt;
  return Span{history_[lo - std::min(lo, limit)].seq, history_[lo - 1].seq};
}

std::uint64_t Feed::newest() const {
  std::lock_guard lock(mutex_);
  return history_.empty() ? 0 : history_.newest().seq;
}

Feed::Snapshot Feed::status() const {
  std::lock_guard lock(mutex_);
  return {version_, status_};
}

void Feed::wait(std::uint64_t seq, std::uint64_t version, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    return closed_ || version_ != version || (!history_.empty() && history_.newest().seq > seq);
  });
}

void Feed::close() {
  const bool running = thread_.joinable();
  if (running) {
    thread_.request_stop();
    thread_.join();
  }
  {
    // The queue's one consumer is now this thread; a waiter sees the last
    // news and the close at once.
    std::lock_guard lock(mutex_);
    if (running) {
      take_arrivals_locked();
      refresh_status_locked();
    }
    closed_ = true;
  }
  changed_.notify_all();
}

bool Feed::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace adcmon::web
