#include "pins.h"

#include <stdexcept>

namespace vboard {

namespace {

constexpr PinId u0tx_pin{'A', 1};

const GpioPort& checked_port(PinId pin) {
  const auto* port = find_port(pin.port);
  if (port == nullptr || pin.index >= port->pin_count) throw std::out_of_range("no pin " + pin.name());
  return *port;
}

}  // namespace

Gpio& gpio_of(Board& board, PinId pin) { return board.port(checked_port(pin).letter); }

const Gpio& gpio_of(const Board& board, PinId pin) { return board.port(checked_port(pin).letter); }

PinLevel pin_level(const Board& board, PinId pin) {
  const Gpio& port = gpio_of(board, pin);
  const unsigned i = pin.index;
  if (!port.digital_enabled(i)) return PinLevel::off;
  if (pin == u0tx_pin && board.u0tx_routed()) return PinLevel::transmit;
  return port.pin_level(i) ? PinLevel::high : PinLevel::low;
}

PinWatch::PinWatch(const Board& board) : pins_(all_pins()) {
  levels_.reserve(pins_.size());
  for (const auto pin : pins_) levels_.push_back(pin_level(board, pin));
}

}  // namespace vboard
