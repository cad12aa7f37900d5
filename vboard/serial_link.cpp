#include "serial_link.h"

#include <array>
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
      port_(port),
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
  if (port_.interactive() && port_.input_fd() >= 0) look_.arm(look_interval);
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
    in_flight_.push_back({byte, end});
    if (!leave_.armed()) leave_.arm(end);
  };
}

void SerialLink::deliver(Ticks now) {
  while (!in_flight_.empty() && in_flight_.front().time <= now) {
    port_.send(in_flight_.front().value);
    in_flight_.pop_front();
  }
  // Someone watches a pty as it happens; a file takes the bytes in bulk.
  if (port_.interactive()) port_.flush();
  if (!in_flight_.empty()) leave_.arm(in_flight_.front().time);
}

// While the run goes on; at its end the caller looks at the port itself.
void SerialLink::report_failure() {
  if (port_.failure().empty() || failure_reported_ || !failed_) return;
  failure_reported_ = true;
  failed_(port_.failure());
}

// The UART outlives the link.
SerialLink::~SerialLink() { board_.uart(uart_).on_transmit = nullptr; }

void SerialLink::take_typed(Ticks now) {
  std::array<std::uint8_t, 256> bytes{};
  while (typed_.size() + bytes.size() <= typed_limit) {
    const auto n = port_.receive(bytes);
    if (n == 0) break;
    typed_.insert(typed_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (!typed_.empty() && !receive_.armed()) receive_.arm(now + board_.uart(uart_).frame_ticks());
  report_failure();
  look_.arm(now + look_interval);
}

void SerialLink::receive_next(Ticks now) {
  if (typed_.empty()) return;
  board_.uart(uart_).receive(typed_.front(), now);
  typed_.pop_front();
  if (!typed_.empty()) receive_.arm(now + board_.uart(uart_).frame_ticks());
}

void SerialLink::finish(Ticks now) {
  deliver(now);
  port_.flush();
}

}  // namespace vboard
