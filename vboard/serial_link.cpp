#include "serial_link.h"

#include <stdexcept>

namespace vboard {

namespace {

constexpr Ticks look_interval = ticks_per_second / 100;

}  // namespace

std::pair<unsigned, std::string> parse_uart_option(std::string_view text) {
  const auto equals = text.find('=');
  if (equals != 1 || text[0] < '1' || text[0] > '7' || !is_serial_spec(text.substr(equals + 1))) {
    throw std::invalid_argument("--uart \"" + std::string(text.substr(0, 40)) + "\": expected " + std::string(uart_forms));
  }
  return {static_cast<unsigned>(text[0] - '0'), std::string(text.substr(equals + 1))};
}

SerialLink::SerialLink(Board& board, unsigned uart, SerialPort& port,
                       std::function<void(const std::string&, Ticks)> warn, std::function<void(const std::string&)> failed)
    : board_(board),
      uart_(uart),
      line_(&port),
      warn_(std::move(warn)),
      failed_(std::move(failed)),
      leave_(board.scheduler(),
             [this](Ticks now) {
               deliver(now);
               report_failure();
             }),
      look_(board.scheduler(), [this](Ticks now) { take_typed(now); }),
      receive_(board.scheduler(), [this](Ticks now) { receive_next(now); }) {
  // Only a pty has a far end that types; looking is an event of its own, so
  // a run with one never ends in a stall (it is paced to the wall clock anyway).
  if (port.interactive() && port.input_fd() >= 0) look_.arm(look_interval);
  line_.on_incoming([this](std::uint8_t byte, Ticks start) {
    if (const auto& tell = board_.uart(uart_).on_receive_line) tell(byte, start);
  });
  board_.uart(uart).on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) {
    if (!board_.uart_tx_routed(uart_)) {
      if (!unrouted_warned_ && warn_) {
        unrouted_warned_ = true;
        warn_("U" + std::to_string(uart_) + "Tx not routed: UART" + std::to_string(uart_) + " sent " + hex(byte) +
                  " while no pin carries U" + std::to_string(uart_) + "Tx (GPIODEN, GPIOAFSEL, GPIOPCTL): not on the wire",
              start);
      }
      return;
    }
    line_.frame(byte, end);
    if (!leave_.armed()) leave_.arm(end);
  };
}

void SerialLink::deliver(Ticks now) {
  line_.deliver(now);
  // Someone watches a pty as it happens; a file takes the bytes in bulk.
  if (port().interactive()) port().flush();
  if (const Ticks next = line_.next_delivery(); next != never) leave_.arm(next);
}

// While the run goes on; at its end the caller looks at the port itself.
void SerialLink::report_failure() {
  if (port().failure().empty() || failure_reported_ || !failed_) return;
  failure_reported_ = true;
  failed_(port().failure());
}

// The UART outlives the link.
SerialLink::~SerialLink() { board_.uart(uart_).on_transmit = nullptr; }

// Looked at only every look_interval, a byte typed while none waits is
// given its whole frame from the look on.
void SerialLink::take_typed(Ticks now) {
  line_.poll_input(now + board_.uart(uart_).frame_ticks());
  if (const Ticks next = line_.next_input(); next != never && !receive_.armed()) receive_.arm(next);
  report_failure();
  look_.arm(now + look_interval);
}

void SerialLink::receive_next(Ticks now) {
  auto& uart = board_.uart(uart_);
  if (const auto byte = line_.take_input(now, uart.frame_ticks())) uart.receive(*byte, line_.taken_due());
  if (const Ticks next = line_.next_input(); next != never) receive_.arm(next);
}

void SerialLink::finish(Ticks now) {
  deliver(now);
  port().flush();
}

}  // namespace vboard
