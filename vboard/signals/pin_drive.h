// The levels the outside puts on the pins from the command line
// (--pin NAME=LEVEL[@SECONDS]), with the LaunchPad's two switches to
// ground: SW1 on PF4, SW2 on PF0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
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

// Why the outside may not drive `pin` now: the firmware drives it, as a GPIO
// output or as U0Tx (PA1 through GPIOAFSEL and GPIOPCTL), whose frames a
// level from outside would never reach. nullopt when it may. The scenarios'
// set-pin and --pin both ask here.
std::optional<std::string> drive_refusal(const Board& board, PinId pin);

struct PinSetting {
  PinId pin;
  bool level = false;
  Ticks at = 0;
  bool operator==(const PinSetting&) const = default;
  std::string text() const;  // "PF4=0@0.25" (the time as seconds)
};

// Throws std::invalid_argument naming the option, the bad part and pin_forms().
PinSetting parse_pin_setting(std::string_view text);

// Applies settings at their times, as events on the board's queue. A
// setting drive_refusal() refuses at its time is not applied: `refused`
// gets "--pin PF1=1@0.01: " and the reason, and the setting's time;
// it should end the run.
class PinDriver {
 public:
  using Refused = std::function<void(const std::string& what, Ticks when)>;
  PinDriver(Board& board, const std::vector<PinSetting>& settings, Refused refused);

 private:
  std::vector<std::unique_ptr<Event>> events_;
};

}  // namespace vboard
