#include "observers.h"

#include "board_dump.h"

namespace vboard {

Observers::Observers(const Board& board, Listeners listeners, const std::optional<std::filesystem::path>& vcd,
                     posix::StopSource stop)
    : listeners_(std::move(listeners)),
      tracing_(listeners_.keep_accesses || static_cast<bool>(listeners_.on_access)) {
  if (vcd) vcd_ = std::make_unique<BoardDump>(*vcd, board, stop);
  if (vcd_ || listeners_.on_pin) pin_watch_.emplace(board);
}

Observers::~Observers() = default;

void Observers::access(const AccessRecord& record) {
  if (listeners_.keep_accesses) accesses_.push_back(record);
  if (listeners_.on_access) listeners_.on_access(record);
}

void Observers::diagnostic(Diagnostic diagnostic) {
  diagnostics_.push_back(std::move(diagnostic));
  if (listeners_.on_diagnostic) listeners_.on_diagnostic(diagnostics_.back());
}

void Observers::pins(const Board& board, Ticks now) {
  if (!pin_watch_) return;
  pin_watch_->update(board, [&](std::size_t index, PinId pin, PinLevel level) {
    if (vcd_) vcd_->pin(index, level, now);
    if (listeners_.on_pin) listeners_.on_pin(pin, level, now);
  });
}

void Observers::uart_frame(const Board& board, std::uint8_t byte, Ticks start) {
  if (!vcd_) return;
  const auto& uart = board.uart0();
  vcd_->uart_frame(start, byte, uart.bit_ticks(), uart.data_bits(), uart.stop_bits());
}

void Observers::count(unsigned channel, Ticks time, std::uint16_t count) {
  if (vcd_) vcd_->count(channel, time, count);
}

void Observers::finish(Ticks end) {
  if (vcd_) vcd_->finish(end);
}

}  // namespace vboard
