/*
 * Holds two queues, one for each direction, both driven by the caller's virtual time. Frames wait
 * in in_flight_ until deliver() passes their end; input waits in rx_queue_ until take_input()
 * finds it due.
 */
#include "wire.h"

#include <algorithm>
#include <array>

#include "serial_port.h"

namespace vboard {

Wire::Wire(Options options) : options_(std::move(options)) {
  if (!options_.rx.empty()) {
    rx_queue_.assign(options_.rx.begin(), options_.rx.end());
    rx_next_ = options_.rx_start;
  }
}

// Frames must come in order of `end`, since deliver() stops at the first later one.
void Wire::frame(std::uint8_t byte, Ticks end) {
  in_flight_.push_back({byte, end});
  if (byte == '\r') ++lines_sent_;
}

void Wire::deliver(Ticks now) {
  auto byte = in_flight_.begin();
  for (; byte != in_flight_.end() && byte->time <= now; ++byte) {
    ++bytes_;
    if (byte->value == '\r') ++lines_;
    if (options_.record) serial_.push_back(*byte);
    if (options_.serial != nullptr) options_.serial->send(byte->value);
    // The listener must not call frame(): growing in_flight_ could invalidate `byte`.
    if (options_.on_serial) options_.on_serial(*byte);
  }
  in_flight_.erase(in_flight_.begin(), byte);
}

// Lines count from 1: with 3 delivered, n = 5 finds the second CR in flight. A line already
// delivered gives never.
Ticks Wire::line_end(std::uint64_t n) const {
  std::uint64_t lines = lines_;
  for (const auto& byte : in_flight_) {
    if (byte.value == '\r' && ++lines == n) return byte.time;
  }
  return never;
}

void Wire::poll_input(Ticks now) {
  if (options_.serial == nullptr) return;
  // Typed bytes enter one per frame time; past this backlog they wait in the
  // kernel's buffer, so a flood into the pty holds its writer, not our memory.
  constexpr std::size_t typed_backlog = 64 * 1024;
  if (rx_queue_.size() >= typed_backlog) return;
  std::array<std::uint8_t, 256> typed{};
  const auto n = options_.serial->receive(typed);
  if (n == 0) return;
  // A frame's gap holds even after the queue ran dry: if the last byte's frame lasts until 150,
  // one typed at 120 is due at 150.
  if (rx_queue_.empty()) rx_next_ = std::max(now, rx_earliest_);
  rx_queue_.insert(rx_queue_.end(), typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::uint8_t> Wire::take_input(Ticks now, Ticks frame_ticks) {
  if (rx_queue_.empty() || rx_next_ > now) return std::nullopt;
  const auto byte = rx_queue_.front();
  rx_queue_.pop_front();
  // Counted from `now`, so a byte taken late delays the next one too.
  rx_earliest_ = now + frame_ticks;
  rx_next_ = rx_queue_.empty() ? never : rx_earliest_;
  return byte;
}

}  // namespace vboard
