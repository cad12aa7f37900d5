// UART0's line to the host: the shared SerialLine, with what the run loop
// keeps of UART0 on top of it: the record of every byte, the lines counted
// for --lines, the listener that hears each byte, and --rx's bytes. The data
// flows one way: the UART hands the wire its frames, the run loop tells it
// the time and hands UART0's receiver the bytes due, and the wire never
// reaches into the board.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "serial_line.h"
#include "virtual_time.h"

namespace vboard {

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
  Ticks next_delivery() const { return line_.next_delivery(); }

  // Bytes typed into the serial port join the input from `now` on.
  void poll_input(Ticks now);
  // When the next input byte is due, or never.
  Ticks next_input() const { return line_.next_input(); }
  bool input_full() const { return line_.input_full(); }
  // The input byte due at `now`, if any; the next one a frame later.
  std::optional<std::uint8_t> take_input(Ticks now, Ticks frame_ticks) { return line_.take_input(now, frame_ticks); }
  Ticks taken_due() const { return line_.taken_due(); }
  // See SerialLine::on_incoming().
  void on_incoming(std::function<void(std::uint8_t, Ticks)> listener) { line_.on_incoming(std::move(listener)); }

  std::uint64_t lines() const { return lines_; }  // CR bytes delivered
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t lines_sent() const { return lines_sent_; }  // CR bytes on the wire or delivered
  // When the `n`th line's CR leaves, if it is in flight; never otherwise.
  Ticks line_end(std::uint64_t n) const;
  const std::vector<SerialByte>& serial() const { return serial_; }

 private:
  SerialLine line_;
  bool record_;
  std::function<void(const SerialByte&)> on_serial_;
  std::vector<SerialByte> serial_;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_sent_ = 0;
};

}  // namespace vboard
