// UART0's line to the host: the frames UART0 sends, on the wire until their
// stop bit ends, then to the serial port, the record and the listener; and
// the bytes coming back (--rx, typed into the pty), one frame time apart.
// The data flows one way: the UART hands the wire its frames, the run loop
// tells it the time, and the wire never reaches into the board.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "virtual_time.h"

namespace vboard {

class SerialPort;

// A byte on the wire, at the virtual time its stop bit ended.
struct SerialByte {
  std::uint8_t value = 0;
  Ticks time = 0;
  bool operator==(const SerialByte&) const = default;
};

class Wire {
 public:
  struct Options {
    SerialPort* serial = nullptr;  // where the bytes go; typed bytes come back
    bool record = true;            // keep every byte in serial()
    std::function<void(const SerialByte&)> on_serial;
    std::vector<std::uint8_t> rx;  // for U0Rx, one per frame time from rx_start
    Ticks rx_start = 0;
  };

  explicit Wire(Options options);

  // A frame started on U0Tx; its stop bit ends at `end`.
  void frame(std::uint8_t byte, Ticks end);
  // Every byte whose stop bit has ended by `now` leaves.
  void deliver(Ticks now);
  // When the first byte in flight leaves, or never.
  Ticks next_delivery() const { return in_flight_.empty() ? never : in_flight_.front().time; }

  // Bytes typed into the serial port join the input from `now` on.
  void poll_input(Ticks now);
  // When the next input byte is due, or never.
  Ticks next_input() const { return rx_queue_.empty() ? never : rx_next_; }
  // The input byte due at `now`, if any; the next one a frame later.
  std::optional<std::uint8_t> take_input(Ticks now, Ticks frame_ticks);

  std::uint64_t lines() const { return lines_; }  // CR bytes delivered
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t lines_sent() const { return lines_sent_; }  // CR bytes on the wire or delivered
  // When the `n`th line's CR leaves, if it is in flight; never otherwise.
  Ticks line_end(std::uint64_t n) const;
  const std::vector<SerialByte>& serial() const { return serial_; }

 private:
  Options options_;
  // In the order they leave. Mostly one or two: a delivery leaves the rest at
  // the front, and the storage is kept.
  std::vector<SerialByte> in_flight_;
  std::vector<SerialByte> serial_;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_sent_ = 0;
  std::deque<std::uint8_t> rx_queue_;
  Ticks rx_next_ = never;
  Ticks rx_earliest_ = 0;
};

}  // namespace vboard
