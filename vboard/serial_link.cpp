#include "serial_link.h"

#include <stdexcept>

namespace vboard {

std::pair<unsigned, std::string> parse_uart_option(std::string_view text) {
  const auto equals = text.find('=');
  if (equals != 1 || text[0] < '1' || text[0] > '7' || equals + 1 == text.size()) {
    throw std::invalid_argument("--uart \"" + std::string(text.substr(0, 40)) + "\": expected " + std::string(uart_forms));
  }
  return {static_cast<unsigned>(text[0] - '0'), std::string(text.substr(equals + 1))};
}

SerialLink::SerialLink(Board& board, unsigned uart, SerialPort& port,
                       std::function<void(const std::string&, Ticks)> warn)
    : board_(board), uart_(uart), port_(port), warn_(std::move(warn)), leave_(board.scheduler(), [this](Ticks now) { deliver(now); }) {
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
  if (!in_flight_.empty()) leave_.arm(in_flight_.front().time);
}

void SerialLink::finish(Ticks now) {
  deliver(now);
  port_.flush();
}

}  // namespace vboard
