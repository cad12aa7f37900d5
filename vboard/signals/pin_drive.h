// The levels the outside puts on the pins from the command line
// (--pin NAME=LEVEL[@SECONDS]), with the LaunchPad's two switches to
// ground: SW1 on PF4, SW2 on PF0.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpio.h"
#include "pins.h"
#include "scheduler.h"

namespace vboard {

// For help texts and error messages.
std::string pin_forms();

// A LaunchPad switch (SW1 PF4, SW2 PF0): pressed it shorts the pin to
// ground, released it leaves the pin to its pull resistor.
bool is_switch(PinId pin);

// What a level from the outside does: on a switch 0 presses it and 1
// releases it; on any other pin it drives the level.
Gpio::Drive drive_for(PinId pin, bool level);

struct PinSetting {
  PinId pin;
  bool level = false;
  Ticks at = 0;
  bool operator==(const PinSetting&) const = default;
};

// Throws std::invalid_argument naming the option, the bad part and pin_forms().
PinSetting parse_pin_setting(std::string_view text);

// Applies settings at their times, as events on the board's queue.
class PinDriver {
 public:
  PinDriver(Scheduler& scheduler, std::function<Gpio&(char port)> port, const std::vector<PinSetting>& settings);

 private:
  std::vector<std::unique_ptr<Event>> events_;
};

}  // namespace vboard
