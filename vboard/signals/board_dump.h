// The board's value-change dump (--vcd): every pin of every modelled port
// (PA0 .. PF4, 'z' while its digital function is off), UART0's TX line U0Tx,
// every UART's receive line (U0Rx .. U7Rx) with the frames the host sends,
// and the count last read of each analog channel, AIN0 .. AIN11, whichever
// converter read it, as one wire per bit (AIN0[11] .. AIN0[0], AIN1[11] ...).
// Every channel is declared, since a VCD names its wires before the first
// value and a channel may get a source or be converted at any time; one
// never converted stays 0. A pin that carries U0Tx shows the line itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "analog_input.h"
#include "board.h"
#include "pins.h"
#include "vcd_writer.h"

namespace vboard {

class BoardDump {
 public:
  // Declares the wires with the board's levels now. Throws as VcdWriter
  // does, from any call; a FIFO waits for its reader until `stop` is requested.
  BoardDump(const std::filesystem::path& path, const Board& board, posix::StopSource stop = {});

  // The pin at `index` of all_pins() shows `level` from `time` on.
  void pin(std::size_t index, PinLevel level, Ticks time);
  // A frame of UART0: on U0Tx and on each pin carrying it.
  void uart_frame(Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits, unsigned stop_bits);
  // A frame from the host on UART `uart`'s receive line. One that would
  // start before something already drawn starts there instead.
  void rx_frame(unsigned uart, Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                unsigned stop_bits);
  // A result of AINn read by the firmware; another channel (the temperature
  // sensor's) is not drawn.
  void count(unsigned channel, Ticks time, std::uint16_t count);
  void finish(Ticks end) { vcd_.finish(end); }

 private:
  static constexpr unsigned count_bits = 12;

  Ticks clamp(Ticks time);
  void list_frame_wires();

  std::size_t pin_count_ = 0;
  std::vector<std::size_t> transmitting_;  // the pins carrying U0Tx, by rising index
  std::vector<VcdWriter::Wire> frame_wires_;  // U0Tx's, then theirs
  Ticks latest_ = 0;
  std::array<std::uint16_t, AnalogInput::channels> counts_{};
  VcdWriter vcd_;
};

}  // namespace vboard
