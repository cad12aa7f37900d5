// The board's shortcuts, and what makes each an equivalence of stepping.
//
// A polling loop's skip. A pure polling loop (thumb::Block::poll_start: a
// load, shifts and compares of the loaded value, a conditional branch back)
// goes round alike on every turn that loads the same value, and leaves no
// trace but that value's functions in registers and flags. Its register
// gives the same value again until an event of the board, unless its model
// says the read is not steady (Peripheral::steady_read: a read that takes
// data or clears a flag, a value that moves with time). So once a value is
// known to go round (seen once), the turns after it whose reads fall before
// the next event and before the slice's deadline can be skipped: time
// moves by whole turns, each skipped read is still recorded at its own
// time, and the turn after them runs, reads and meets the event exactly as
// stepping would. Not while a debugger steps or has a breakpoint, and not
// with an interrupt to take at the next block.
//
// A masked spin's skip. `wfi; b wfi`, woken at once by a pending
// interrupt that it may not take (PRIMASK, BASEPRI, priority), changes
// nothing but time until an event: whole turns before the next event or
// deadline are skipped the same way, once one turn has been timed.
//
// Not shortcuts: a core asleep in WFI/WFE runs nothing, so its time goes to
// the next event; the block hook's short way (Machine::known_block) and
// locate()'s fast paths give what the long way gives.
//
// The reference mode (MachineOptions::reference) takes none of the skips
// and sends every block the long way, so that a test can run an image both
// ways and compare bytes, times and register accesses.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "thumb.h"
#include "virtual_time.h"

namespace vboard {

class FastForward {
 public:
  FastForward(std::size_t flash_size, bool enabled) : enabled_(enabled), memos_(flash_size / 2 + 1) {}

  // The skips are taken (false: the reference mode).
  bool enabled() const { return enabled_; }

  // How many whole turns of `period` after the one at `now` end before
  // `horizon`: the turn k is at now + k * period, and must be before it.
  static std::uint64_t turns_before(Ticks now, Ticks period, Ticks horizon) {
    if (period == 0 || horizon <= now) return 0;
    return (horizon - now - 1) / period;
  }

  // What a pure poll was seen to do with the values it read: go round, or leave.
  struct Memo {
    struct Values {
      std::array<std::uint32_t, 4> values{};
      std::uint8_t count = 0;
      bool contains(std::uint32_t value) const {
        for (std::uint8_t i = 0; i < count; ++i) {
          if (values[i] == value) return true;
        }
        return false;
      }
      void add(std::uint32_t value) {
        if (!contains(value) && count < values.size()) values[count++] = value;
      }
    };
    Values looping;
    Values leaving;
    bool loops(std::uint32_t value) const { return looping.contains(value); }
    bool leaves(std::uint32_t value) const { return leaving.contains(value); }
  };
  // The loop's memo; nullptr outside flash.
  const Memo* memo(std::uint32_t loop_start) const { return has_loop(loop_start) ? &memos_[loop_start / 2] : nullptr; }
  // A pure poll at loop_start read value: the next block says what it did.
  void expect_turn(std::uint32_t loop_start, std::uint32_t value) {
    turn_start_ = loop_start;
    turn_value_ = value;
  }
  bool turn_expected() const { return turn_start_ != 0; }
  // The block after that read starts at `next`; `previous` is the block that read.
  void note_turn(std::uint32_t next, const thumb::Block* previous);
  // New code in flash: nothing seen of the old holds.
  void forget();

  // A wait: the reads of one loop going round on one value. Returns when it began.
  Ticks wait(std::uint32_t loop_start, std::uint32_t value, Ticks now);
  // Anything else (a write, an exception, a read that leaves) ends it.
  void end_wait() { waiting_ = false; }

  // A masked spin at `pc` (after its WFI) reached again at `now` with
  // `instructions` run so far: the turn's time and instructions once it
  // has been timed, else {0, 0}. `exceptions` taken so far tells a turn
  // that took one.
  struct Turn {
    Ticks period = 0;
    std::uint64_t instructions = 0;
  };
  Turn spin(std::uint32_t pc, Ticks now, std::uint64_t instructions, std::uint64_t exceptions);
  void end_spin() { spin_.pc = 0; }

 private:
  bool has_loop(std::uint32_t loop_start) const { return loop_start / 2 < memos_.size(); }

  bool enabled_;
  std::vector<Memo> memos_;  // by loop start / 2, flash only
  std::uint32_t turn_start_ = 0;  // 0: none expected
  std::uint32_t turn_value_ = 0;
  bool waiting_ = false;
  std::uint32_t wait_start_ = 0;
  std::uint32_t wait_value_ = 0;
  Ticks wait_since_ = 0;
  struct Spin {
    std::uint32_t pc = 0;  // 0: none
    Ticks time = 0;
    std::uint64_t instructions = 0;
    std::uint64_t exceptions = 0;
  } spin_;
};

}  // namespace vboard
