// The board's GPIO pins by their data-sheet names (PA0 .. PF4), taken from
// one table of the ports the board models, and the level each pin shows to
// the outside: what a scenario drives and checks and what the dump draws.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "gpio.h"
#include "peripheral.h"

namespace vboard {

struct GpioPort {
  char letter;
  unsigned pin_count;  // pins the package brings out: PE0..PE5, PF0..PF4
};

// Every port the board models, in name order.
inline constexpr std::array<GpioPort, 6> gpio_ports{{{'A', 8}, {'B', 8}, {'C', 8}, {'D', 8}, {'E', 6}, {'F', 5}}};
// How many pins they bring out.
inline constexpr unsigned pin_total = [] {
  unsigned count = 0;
  for (const auto& port : gpio_ports) count += port.pin_count;
  return count;
}();

struct PinId {
  char port = 'A';
  unsigned index = 0;
  std::string name() const { return std::string{'P', port} + std::to_string(index); }
  bool operator==(const PinId&) const = default;
};

// The port's entry; nullptr for a letter that names none.
inline const GpioPort* find_port(char letter) {
  for (const auto& port : gpio_ports) {
    if (port.letter == letter) return &port;
  }
  return nullptr;
}
// "PF4" (case as written); nullopt for a name that is no pin of a modelled port.
std::optional<PinId> find_pin(std::string_view name);
// "PA0-PA7, PB0-PB7, ..., PF0-PF4": for error messages.
std::string pin_ranges();
// Every pin of every modelled port, in table order.
std::vector<PinId> all_pins();

// `pin` must be one find_pin() or all_pins() gave.
Gpio& gpio_of(Board& board, PinId pin);
const Gpio& gpio_of(const Board& board, PinId pin);

enum class PinLevel : char {
  low = '0',
  high = '1',
  off = 'z',       // the digital function is disabled (GPIODEN clear): analog or unused
  transmit = 't',  // the pin carries a UART's TX line (PA1 as U0Tx)
};

// What the pin shows now: the output latch of a GPIO output, else the level
// driven in from outside or by its pull (an input, or another peripheral's
// input such as U0Rx).
PinLevel pin_level(const Board& board, PinId pin);

// Every pin's level as last seen; update() reports the pins that changed since.
class PinWatch {
 public:
  explicit PinWatch(const Board& board);

  template <typename OnChange>
  void update(const Board& board, OnChange&& on_change) {
    for (std::size_t i = 0; i < pins_.size(); ++i) {
      const PinLevel now = pin_level(board, pins_[i]);
      if (now == levels_[i]) continue;
      levels_[i] = now;
      on_change(i, pins_[i], now);
    }
  }

  const std::vector<PinId>& pins() const { return pins_; }
  const std::vector<PinLevel>& levels() const { return levels_; }

 private:
  std::vector<PinId> pins_;
  std::vector<PinLevel> levels_;
};

}  // namespace vboard
