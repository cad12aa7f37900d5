// A UART's line to a host port, the one path for UART0 (under the run loop's
// Wire) and for every other UART (under SerialLink): the frames the UART
// sends, in flight until their stop bit ends, then to the port; and the bytes
// coming from the host (typed into a pty, --rx's file), waiting to enter the
// receiver one frame time apart. Its driver tells it the time and hands the
// receiver its bytes: the line never reaches into the board.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "serial_port.h"
#include "virtual_time.h"

namespace vboard {

// A byte on the wire, at the virtual time its stop bit ended.
struct SerialByte {
  std::uint8_t value = 0;
  Ticks time = 0;
  bool operator==(const SerialByte&) const = default;
};

class SerialLine {
 public:
  // Bytes read from the port that wait for the receiver; past these the
  // rest stay in the kernel's buffer, so a flood into a pty holds its
  // writer, not our memory.
  static constexpr std::size_t input_backlog = 4096;
  static constexpr std::size_t poll_chunk = 256;  // read from the port at a time

  // Without a port nothing leaves and only queued input comes.
  explicit SerialLine(SerialPort* port) : port_(port) {}

  SerialPort* port() const { return port_; }

  // A frame started on the UART's transmit line; its stop bit ends at `end`.
  void frame(std::uint8_t byte, Ticks end) { in_flight_.push_back({byte, end}); }
  // Every byte whose stop bit has ended by `now` goes to the port and then,
  // in order, to `each`.
  template <class Each>
  void deliver(Ticks now, Each&& each);
  void deliver(Ticks now) {
    deliver(now, [](const SerialByte&) {});
  }
  // When the first byte in flight leaves, or never.
  Ticks next_delivery() const { return in_flight_.empty() ? never : in_flight_.front().time; }
  // In the order they leave.
  std::span<const SerialByte> in_flight() const { return in_flight_; }

  // Bytes for the receiver; if none was waiting, the first is due at `due`.
  void queue_input(std::span<const std::uint8_t> bytes, Ticks due);
  // The bytes typed into the port so far join the input, as queue_input().
  void poll_input(Ticks due);
  // When the next input byte is due, or never.
  Ticks next_input() const { return input_.empty() ? never : input_next_; }
  // poll_input() would read nothing more from the port now.
  bool input_full() const { return input_.size() + poll_chunk > input_backlog; }
  // A frame time after the last byte taken was due: the receiver's line is busy until then.
  Ticks input_free() const { return input_free_; }
  // The input byte due by `now`, if any; the next one is due `frame_ticks`
  // after this one was (not after `now`, which may be a little later), so
  // the bytes keep the line's rate.
  std::optional<std::uint8_t> take_input(Ticks now, Ticks frame_ticks);
  // When the byte last taken was due: its stop bit's end, when it enters the receiver.
  Ticks taken_due() const { return taken_due_; }
  // Hears each input byte's frame start on the receive line: a byte due
  // right after the one taken when that one is taken (its frame starts
  // then), one that starts a burst as it is taken (its frame already over).
  void on_incoming(std::function<void(std::uint8_t byte, Ticks start)> listener) { incoming_ = std::move(listener); }

 private:
  SerialPort* port_;
  // Mostly one or two: a delivery leaves the rest at the front, and the storage is kept.
  std::vector<SerialByte> in_flight_;
  std::deque<std::uint8_t> input_;
  Ticks input_next_ = never;
  Ticks input_free_ = 0;
  Ticks taken_due_ = 0;
  std::function<void(std::uint8_t, Ticks)> incoming_;
  bool next_told_ = false;  // incoming_ has heard of input_.front()
};

template <class Each>
void SerialLine::deliver(Ticks now, Each&& each) {
  auto byte = in_flight_.begin();
  for (; byte != in_flight_.end() && byte->time <= now; ++byte) {
    if (port_ != nullptr) port_->send(byte->value);
    each(*byte);
  }
  in_flight_.erase(in_flight_.begin(), byte);
}

}  // namespace vboard
