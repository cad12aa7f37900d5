// Runs an image on the machine through the library, as the tests need it:
// the input and the machine kept together, the firmware image loaded once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analog_inputs.h"
#include "elf_image.h"
#include "machine.h"
#include "pins.h"

namespace vboard::testing {

inline std::string firmware_path(std::string_view name) { return std::string(ADCSTREAM_FIRMWARE_DIR) + "/" + std::string(name); }

inline const ElfImage& firmware_image() {
  static const ElfImage image = ElfImage::load(firmware_path("adcstream.elf"));
  return image;
}

struct FirmwareRun {
  FirmwareRun(std::string_view input_spec, MachineOptions options = {})
      : input(make_analog_input(input_spec)),
        machine(std::make_unique<Machine>(firmware_image(), *input, std::move(options))) {}

  RunResult run(const Limits& limits) { return result = machine->run(limits); }

  // The bytes on the wire as text.
  std::string text() const {
    std::string out;
    for (const auto& byte : machine->serial()) out += static_cast<char>(byte.value);
    return out;
  }

  std::unique_ptr<AnalogInput> input;
  std::unique_ptr<Machine> machine;
  RunResult result;
};

inline Limits lines(std::uint64_t n) { return Limits{n, std::nullopt}; }

// One pin's changes as on_pin reports them: all counted, the first `kept`
// held, so that a firmware that toggles the pin fast costs no memory.
struct PinHistory {
  struct Change {
    PinLevel level;
    Ticks time;
  };
  explicit PinHistory(PinId watched, std::size_t kept = 64) : pin(watched), limit(kept) {}
  // For MachineOptions::on_pin; the history must outlive the machine.
  std::function<void(PinId, PinLevel, Ticks)> listener() {
    return [this](PinId p, PinLevel level, Ticks time) {
      if (p != pin) return;
      ++count;
      if (changes.size() < limit) changes.push_back({level, time});
    };
  }

  PinId pin;
  std::size_t limit;
  std::uint64_t count = 0;
  std::vector<Change> changes;
};

// A UART's 8N1 frame: 10 bits of 16 x (IBRD + FBRD / 64) clocks each.
constexpr Ticks uart_frame(std::uint64_t ibrd, std::uint64_t fbrd, Ticks clock) {
  return 10 * 16 * (ibrd * 64 + fbrd) * clock / 64;
}

// When each line of `text` (each CR) leaves the wire, its bytes back to back
// from `start`, the first frame's start: each frame `frame` long, exactly,
// and each byte's end on the first edge of the `clock` period at or after it.
inline std::vector<Ticks> back_to_back_line_ends(Ticks start, std::string_view text, Ticks frame, Ticks clock) {
  std::vector<Ticks> ends;
  Ticks bytes = 0;
  for (const char c : text) {
    ++bytes;
    if (c == '\r') ends.push_back((start + bytes * frame + clock - 1) / clock * clock);
  }
  return ends;
}

// One of tests/images/ (built for the test run only) on the machine.
struct ImageRun {
  explicit ImageRun(std::string_view name, std::string_view input_spec = "const:0", MachineOptions options = {})
      : image(ElfImage::load(firmware_path("tests/images/" + std::string(name) + ".elf"))),
        input(make_analog_input(input_spec)),
        machine(image, *input, std::move(options)) {}

  std::string text() const {
    std::string out;
    for (const auto& byte : machine.serial()) out += static_cast<char>(byte.value);
    return out;
  }
  // When each CR left the wire.
  std::vector<Ticks> line_ends() const {
    std::vector<Ticks> ends;
    for (const auto& byte : machine.serial()) {
      if (byte.value == '\r') ends.push_back(byte.time);
    }
    return ends;
  }

  ElfImage image;
  std::unique_ptr<AnalogInput> input;
  Machine machine;
};

}  // namespace vboard::testing
