#include "observers.h"

#include "board_dump.h"
#include "diagnostic_text.h"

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

namespace {

// A diagnostic's text without its ", t=... s", so that repeats meet.
std::string untimed(const Diagnostic& d) {
  std::string key = d.text;
  if (const auto at = key.rfind(", t="); at != std::string::npos) {
    if (const auto end = key.find(" s", at); end != std::string::npos) key.erase(at, end + 2 - at);
  }
  return std::to_string(static_cast<int>(d.severity)) + key;
}

}  // namespace

void Observers::diagnostic(Diagnostic diagnostic) {
  auto key = untimed(diagnostic);
  if (const auto it = kept_.find(key); it != kept_.end()) {
    auto& first = diagnostics_[it->second];
    ++first.repeats;
    first.last = diagnostic.time;
    return;
  }
  // The fault that ends the run is always kept.
  if (diagnostics_.size() >= max_kept && diagnostic.code == ExitCode::ok) {
    ++not_kept_;
    return;
  }
  diagnostic.last = diagnostic.time;
  kept_.emplace(std::move(key), diagnostics_.size());
  diagnostics_.push_back(std::move(diagnostic));
  if (listeners_.on_diagnostic) listeners_.on_diagnostic(diagnostics_.back());
}

void Observers::summarise() {
  if (summarised_) return;
  summarised_ = true;
  const std::size_t count = diagnostics_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (diagnostics_[i].repeats == 0) continue;
    const auto& d = diagnostics_[i];
    Diagnostic line{Diagnostic::Severity::notice, ExitCode::ok, d.last,
                    "repeated " + std::to_string(d.repeats) + " more times, the last at t=" +
                        seconds(d.last) + " s: " + d.text};
    diagnostics_.push_back(line);
    if (listeners_.on_diagnostic) listeners_.on_diagnostic(diagnostics_.back());
  }
  if (not_kept_ != 0) {
    Diagnostic line{Diagnostic::Severity::notice, ExitCode::ok, 0,
                    std::to_string(not_kept_) + " more diagnostics, each different, not shown (" +
                        std::to_string(max_kept) + " kept)"};
    diagnostics_.push_back(line);
    if (listeners_.on_diagnostic) listeners_.on_diagnostic(diagnostics_.back());
  }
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

void Observers::rx_frame(const Board& board, unsigned uart, std::uint8_t byte, Ticks start) {
  if (!vcd_) return;
  const auto& u = board.uart(uart);
  // Timed as the line paces the bytes (Uart::frame_ticks()), so that frames
  // drawn back to back meet.
  const double bit_ticks = static_cast<double>(u.frame_ticks()) / u.frame_bits();
  vcd_->rx_frame(uart, start, byte, bit_ticks, u.data_bits(), u.stop_bits());
}

void Observers::count(unsigned channel, Ticks time, std::uint16_t count) {
  if (vcd_) vcd_->count(channel, time, count);
}

void Observers::finish(Ticks end) {
  if (vcd_) vcd_->finish(end);
}

}  // namespace vboard
