// The lines of a UART other than UART0 (--uart N=...) to a serial port: the
// shared SerialLine, driven by the board's events where UART0's is driven by
// the run loop. Each byte leaves when its stop bit ends; bytes typed into a
// pty enter the receiver one frame time apart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "board.h"
#include "serial_line.h"
#include "serial_port.h"

namespace vboard {

// "N=stdout|pty|file:PATH" with N 1..7, for --uart. Throws
// std::invalid_argument naming the option and the accepted forms.
std::pair<unsigned, std::string> parse_uart_option(std::string_view text);
inline constexpr std::string_view uart_forms = "N=stdout | N=pty | N=file:PATH, N 1..7 (UART0 is --serial)";

class SerialLink {
 public:
  // `warn` hears, once, of bytes sent while no pin carries the UART's
  // transmit line; `failed`, once, of the port's first failure while the
  // run goes on, so that the run can end there.
  SerialLink(Board& board, unsigned uart, SerialPort& port, std::function<void(const std::string&, Ticks)> warn,
             std::function<void(const std::string&)> failed = {});
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  ~SerialLink();

  SerialPort& port() { return *line_.port(); }
  bool failure_reported() const { return failure_reported_; }
  // Every byte whose stop bit has ended by `now` goes out; then the port is flushed.
  void finish(Ticks now);

 private:
  void deliver(Ticks now);
  void report_failure();
  void take_typed(Ticks now);
  void receive_next(Ticks now);

  Board& board_;
  unsigned uart_;
  SerialLine line_;
  std::function<void(const std::string&, Ticks)> warn_;
  std::function<void(const std::string&)> failed_;
  bool failure_reported_ = false;
  Event leave_;    // the first byte in flight's stop bit
  Event look_;     // for typed bytes, while the port is interactive
  Event receive_;  // the next typed byte's stop bit
  bool unrouted_warned_ = false;
};

}  // namespace vboard
