#include "pins.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {

namespace {

constexpr PinId u0tx_pin{'A', 1};

const GpioPort* port_entry(char letter) {
  const auto it = std::find_if(gpio_ports.begin(), gpio_ports.end(), [&](const auto& p) { return p.letter == letter; });
  return it == gpio_ports.end() ? nullptr : &*it;
}

const GpioPort& checked_port(PinId pin) {
  const auto* port = port_entry(pin.port);
  if (port == nullptr || pin.index >= port->pin_count) throw std::out_of_range("no pin " + pin.name());
  return *port;
}

}  // namespace

std::optional<PinId> find_pin(std::string_view name) {
  if (name.size() != 3 || name[0] != 'P' || name[2] < '0' || name[2] > '9') return std::nullopt;
  const auto* port = port_entry(name[1]);
  const auto index = static_cast<unsigned>(name[2] - '0');
  if (port == nullptr || index >= port->pin_count) return std::nullopt;
  return PinId{port->letter, index};
}

std::string pin_ranges() {
  std::string text;
  for (const auto& port : gpio_ports) {
    if (!text.empty()) text += ", ";
    text += PinId{port.letter, 0}.name() + "-" + PinId{port.letter, port.pin_count - 1}.name();
  }
  return text;
}

std::vector<PinId> all_pins() {
  std::vector<PinId> pins;
  for (const auto& port : gpio_ports) {
    for (unsigned i = 0; i < port.pin_count; ++i) pins.push_back({port.letter, i});
  }
  return pins;
}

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
