/*
 * Remembers which loaded values keep a polling loop going round and which let it out, and times
 * waits and masked spins across calls.
 */
#include "fast_forward.h"

#include <algorithm>

namespace vboard {

// Round again (that value loops), or on past the branch (that value
// leaves). Anything else, an exception taken between, says nothing.
void FastForward::note_turn(std::uint32_t next, const thumb::Block* previous) {
  if (previous != nullptr && has_loop(turn_start_)) {
    auto& memo = memos_[turn_start_ / 2];
    if (next == turn_start_) {
      memo.looping.add(turn_value_);
    } else if (next == previous->address + previous->size) {
      memo.leaving.add(turn_value_);
    }
  }
  // Cleared whatever came, so only the block right after the read can judge it.
  turn_start_ = 0;
}

void FastForward::forget() {
  std::fill(memos_.begin(), memos_.end(), Memo{});
  turn_start_ = 0;
  waiting_ = false;
  spin_ = {};
}

Ticks FastForward::wait(std::uint32_t loop_start, std::uint32_t value, Ticks now) {
  // The same loop and value keep the first time: calls at 100 and 130 both return 100.
  if (!waiting_ || wait_start_ != loop_start || wait_value_ != value) {
    waiting_ = true;
    wait_start_ = loop_start;
    wait_value_ = value;
    wait_since_ = now;
  }
  return wait_since_;
}

FastForward::Turn FastForward::spin(std::uint32_t pc, Ticks now, std::uint64_t instructions,
                                    std::uint64_t exceptions) {
  Turn turn;
  // An exception taken in between would add its handler's time to the period.
  if (spin_.pc == pc && spin_.exceptions == exceptions && now > spin_.time) {
    turn = {now - spin_.time, instructions - spin_.instructions};
  }
  // Stored even when nothing was timed, as the next call measures from here.
  spin_ = {pc, now, instructions, exceptions};
  return turn;
}

}  // namespace vboard
