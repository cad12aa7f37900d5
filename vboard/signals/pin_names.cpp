// The pins by name, apart from their levels: what a scenario's parser needs
// of the board (its fuzz target builds this file without the models).
#include "pins.h"

namespace vboard {

std::optional<PinId> find_pin(std::string_view name) {
  if (name.size() != 3 || name[0] != 'P' || name[2] < '0' || name[2] > '9') return std::nullopt;
  const auto* port = find_port(name[1]);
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

}  // namespace vboard
