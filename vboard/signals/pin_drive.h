// The pins by name (PA0 .. PF4) and the levels the outside puts on them from
// the command line (--pin NAME=LEVEL[@SECONDS]), with the LaunchPad's two
// switches to ground: SW1 on PF4, SW2 on PF0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpio.h"
#include "scheduler.h"

namespace vboard {

struct PinName {
  char port = 'A';  // 'A'..'F'
  unsigned pin = 0;
  bool operator==(const PinName&) const = default;
};

// For help texts and error messages.
inline constexpr std::string_view pin_forms =
    "NAME=LEVEL[@SECONDS]: NAME PA0-PA7, PB0-PB7, PC0-PC7, PD0-PD7, PE0-PE5 or PF0-PF4, LEVEL 0 or 1, SECONDS of "
    "virtual time (default 0)";

// "PF4" -> {'F', 4}; nullopt for anything else, and for pins the part lacks (PE6, PF5).
std::optional<PinName> parse_pin_name(std::string_view text);
std::string pin_name(const PinName& pin);

// A LaunchPad switch (SW1 PF4, SW2 PF0): pressed it shorts the pin to
// ground, released it leaves the pin to its pull resistor.
bool is_switch(const PinName& pin);

struct PinSetting {
  PinName pin;
  bool level = false;
  Ticks at = 0;
  bool operator==(const PinSetting&) const = default;
};

// Throws std::invalid_argument naming the option, the bad part and pin_forms.
PinSetting parse_pin_setting(std::string_view text);

// What a level from the outside does: on a switch 0 presses it and 1
// releases it; on any other pin it drives the level.
Gpio::Drive drive_for(const PinName& pin, bool level);

// Applies settings at their times, as events on the board's queue.
class PinDriver {
 public:
  PinDriver(Scheduler& scheduler, std::function<Gpio&(char port)> port, const std::vector<PinSetting>& settings);

 private:
  std::vector<std::unique_ptr<Event>> events_;
};

}  // namespace vboard
