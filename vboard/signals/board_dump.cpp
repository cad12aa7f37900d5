#include "board_dump.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace vboard {

namespace {

// Wire order: U0Tx, each UART's receive line (U0Rx .. U7Rx), the pins,
// then each channel's count, its bits from the top.
constexpr VcdWriter::Wire u0tx_wire = 0;
constexpr VcdWriter::Wire first_rx_wire = 1;
constexpr VcdWriter::Wire first_pin_wire = first_rx_wire + Uart::count;

char dumped(PinLevel level) { return level == PinLevel::transmit ? '1' : static_cast<char>(level); }  // idle high

std::vector<std::string> wire_names(unsigned count_bits) {
  std::vector<std::string> names{"U0Tx"};
  for (unsigned n = 0; n < Uart::count; ++n) names.push_back("U" + std::to_string(n) + "Rx");
  for (const auto pin : all_pins()) names.push_back(pin.name());
  for (unsigned ain = 0; ain < AnalogInput::channels; ++ain) {
    for (unsigned bit = count_bits; bit-- > 0;) {
      names.push_back("AIN" + std::to_string(ain) + "[" + std::to_string(bit) + "]");
    }
  }
  return names;
}

std::string initial_levels(const Board& board, unsigned count_bits) {
  std::string levels(1 + Uart::count, '1');  // the lines idle high
  for (const auto pin : all_pins()) levels += dumped(pin_level(board, pin));
  return levels + std::string(AnalogInput::channels * count_bits, '0');
}

}  // namespace

BoardDump::BoardDump(const std::filesystem::path& path, const Board& board, posix::StopSource stop)
    : vcd_(path, wire_names(count_bits), initial_levels(board, count_bits), stop) {
  const auto pins = all_pins();
  pin_count_ = pins.size();
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (pin_level(board, pins[i]) == PinLevel::transmit) transmitting_.push_back(i);
  }
  list_frame_wires();
}

void BoardDump::list_frame_wires() {
  frame_wires_.assign(1, u0tx_wire);
  for (const std::size_t pin : transmitting_) frame_wires_.push_back(first_pin_wire + pin);
}

// The machine reports a pin as it learns of it, which can be a few clocks
// behind a frame the same access started: never before what was drawn.
Ticks BoardDump::clamp(Ticks time) { return latest_ = std::max(latest_, time); }

void BoardDump::pin(std::size_t index, PinLevel level, Ticks time) {
  const Ticks t = clamp(time);
  if (index >= pin_count_) throw std::out_of_range("VCD: no pin " + std::to_string(index));
  const auto at = std::lower_bound(transmitting_.begin(), transmitting_.end(), index);
  const bool listed = at != transmitting_.end() && *at == index;
  if (level == PinLevel::transmit && !listed) transmitting_.insert(at, index);
  if (level != PinLevel::transmit && listed) transmitting_.erase(at);
  if ((level == PinLevel::transmit) != listed) list_frame_wires();
  vcd_.change(first_pin_wire + index, t, dumped(level));
}

void BoardDump::uart_frame(Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits, unsigned stop_bits) {
  const Ticks t = clamp(start);
  vcd_.uart_frame(frame_wires_, t, byte, bit_ticks, data_bits, stop_bits);
}

void BoardDump::rx_frame(unsigned uart, Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                         unsigned stop_bits) {
  if (uart >= Uart::count) throw std::out_of_range("VCD: no UART" + std::to_string(uart));
  vcd_.uart_frame(first_rx_wire + uart, clamp(start), byte, bit_ticks, data_bits, stop_bits);
}

void BoardDump::count(unsigned channel, Ticks time, std::uint16_t count) {
  if (channel >= counts_.size()) return;
  const Ticks t = clamp(time);
  const VcdWriter::Wire first_bit = first_pin_wire + pin_count_ + channel * count_bits;
  const std::uint16_t before = counts_[channel];
  std::array<VcdWriter::Change, count_bits> changes;
  std::size_t changed = 0;
  for (unsigned bit = count_bits; bit-- > 0;) {
    const bool level = (unsigned{count} >> bit & 1U) != 0;
    if (level != ((unsigned{before} >> bit & 1U) != 0)) changes[changed++] = {first_bit + (count_bits - 1 - bit), level ? '1' : '0'};
  }
  vcd_.change(t, std::span(changes).first(changed));
  counts_[channel] = count;
}

}  // namespace vboard
