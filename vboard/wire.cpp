#include "wire.h"

#include <algorithm>

namespace vboard {

Wire::Wire(Options options)
    : line_(options.serial), record_(options.record), on_serial_(std::move(options.on_serial)) {
  line_.queue_input(options.rx, options.rx_start);
}

void Wire::frame(std::uint8_t byte, Ticks end) {
  line_.frame(byte, end);
  if (byte == '\r') ++lines_sent_;
}

void Wire::deliver(Ticks now) {
  line_.deliver(now, [this](const SerialByte& byte) {
    ++bytes_;
    if (byte.value == '\r') ++lines_;
    if (record_) serial_.push_back(byte);
    if (on_serial_) on_serial_(byte);
  });
}

Ticks Wire::line_end(std::uint64_t n) const {
  std::uint64_t lines = lines_;
  for (const auto& byte : line_.in_flight()) {
    if (byte.value == '\r' && ++lines == n) return byte.time;
  }
  return never;
}

// UART0 is looked at between every two slices, and the run loop ends a slice
// where the byte is due: a byte typed while none waits enters at once, once
// the frame before it has ended.
void Wire::poll_input(Ticks now) { line_.poll_input(std::max(now, line_.input_free())); }

}  // namespace vboard
