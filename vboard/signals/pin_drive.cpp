#include "pin_drive.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace vboard {

namespace {

[[noreturn]] void reject(std::string_view text, const std::string& what) {
  throw std::invalid_argument("--pin \"" + std::string(text.substr(0, 40)) + "\": " + what + " (accepted form: " +
                              pin_forms() + ")");
}

}  // namespace

std::string pin_forms() {
  return "NAME=LEVEL[@SECONDS]: NAME " + pin_ranges() + ", LEVEL 0 or 1, SECONDS of virtual time (default 0)";
}

bool is_switch(PinId pin) { return pin.port == 'F' && (pin.index == 4 || pin.index == 0); }

PinSetting parse_pin_setting(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) reject(text, "missing '=' after the pin's name");
  const auto name = text.substr(0, equals);
  const auto pin = find_pin(name);
  if (!pin) reject(text, "\"" + std::string(name.substr(0, 16)) + "\" is not a pin of this part");
  auto rest = text.substr(equals + 1);
  const auto at = rest.find('@');
  const auto level = rest.substr(0, at);
  if (level != "0" && level != "1") reject(text, "level \"" + std::string(level.substr(0, 16)) + "\" is not 0 or 1");
  PinSetting setting{*pin, level == "1", 0};
  if (at != std::string_view::npos) {
    const auto time = rest.substr(at + 1);
    double seconds = 0;
    const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), seconds);
    if (time.empty() || error != std::errc{} || end != time.data() + time.size() || !std::isfinite(seconds) ||
        seconds < 0) {
      reject(text, "time \"" + std::string(time.substr(0, 24)) + "\" is not a number of seconds, 0 or more");
    }
    setting.at = ticks_from_seconds(seconds);
  }
  return setting;
}

Gpio::Drive drive_for(PinId pin, bool level) {
  if (is_switch(pin)) return level ? Gpio::Drive::open : Gpio::Drive::low;
  return level ? Gpio::Drive::high : Gpio::Drive::low;
}

std::optional<std::string> drive_refusal(const Board& board, PinId pin) {
  if (pin_level(board, pin) == PinLevel::transmit) {
    return pin.name() + " carries U0Tx, which the firmware drives (GPIOAFSEL, GPIOPCTL)";
  }
  const Gpio& port = gpio_of(board, pin);
  if (port.is_output(pin.index) && port.alternate_function(pin.index) == 0) {
    return pin.name() + " is an output the firmware drives (GPIODIR set)";
  }
  return std::nullopt;
}

std::string PinSetting::text() const {
  char at_text[32];
  std::snprintf(at_text, sizeof at_text, "@%.9g", to_seconds(at));
  return pin.name() + "=" + (level ? "1" : "0") + (at > 0 ? at_text : "");
}

PinDriver::PinDriver(Board& board, const std::vector<PinSetting>& settings, Refused refused) {
  for (const auto& setting : settings) {
    const auto drive = drive_for(setting.pin, setting.level);
    events_.push_back(std::make_unique<Event>(board.scheduler(), [&board, setting, drive, refused](Ticks when) {
      if (const auto why = drive_refusal(board, setting.pin)) {
        refused("--pin " + setting.text() + ": " + *why, when);
        return;
      }
      gpio_of(board, setting.pin).drive(setting.pin.index, drive, when);
    }));
    events_.back()->arm(setting.at);
  }
}

}  // namespace vboard
