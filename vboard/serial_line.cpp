#include "serial_line.h"

#include <array>

namespace vboard {

void SerialLine::queue_input(std::span<const std::uint8_t> bytes, Ticks due) {
  if (bytes.empty()) return;
  if (input_.empty()) input_next_ = due;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void SerialLine::poll_input(Ticks due) {
  if (port_ == nullptr) return;
  std::array<std::uint8_t, poll_chunk> typed{};
  while (input_.size() + typed.size() <= input_backlog) {
    const auto n = port_->receive(typed);
    if (n == 0) break;
    queue_input(std::span(typed).first(n), due);
  }
}

std::optional<std::uint8_t> SerialLine::take_input(Ticks now, Ticks frame_ticks) {
  if (input_.empty() || input_next_ > now) return std::nullopt;
  const auto byte = input_.front();
  input_.pop_front();
  const Ticks due = input_next_;
  taken_due_ = due;
  if (incoming_ && !next_told_) incoming_(byte, due > frame_ticks ? due - frame_ticks : 0);
  input_free_ = due + frame_ticks;
  input_next_ = input_.empty() ? never : input_free_;
  next_told_ = !input_.empty() && incoming_;
  if (next_told_) incoming_(input_.front(), due);
  return byte;
}

}  // namespace vboard
