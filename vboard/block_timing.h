// The core's place in virtual time, block by block. Each translated block
// costs its instructions' clocks (thumb.cpp's table) at the system clock,
// with a flash wait state above 40 MHz on each refill from flash that
// misses the prefetch buffer; a taken conditional branch adds its refill
// when the next block starts elsewhere, and a division the rest of its
// cost when it runs (the machine's hook, by its operands). The block in flight is counted whole as it
// begins; an access inside it is placed at its instruction's start, found
// from the decoded block (Unicorn names only the block's start). An access
// that changes the system clock splits its block: the rest, from that
// access on, runs at the new clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu.h"
#include "thumb.h"
#include "virtual_time.h"

namespace vboard {

// An instruction and when it ran.
struct Site {
  std::uint32_t pc;
  Ticks time;
};

// A stretch of flash the CPU ran as one translated block, and how often.
struct CodeRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // past the block's last instruction
  std::uint64_t runs = 0;
};

class BlockTiming {
 public:
  // What sends a flash block the long way (the run loop's checks) instead
  // of the short way: divisions while CCR.DIV_0_TRP is set, FP instructions
  // until CPACR grants them, every block while single-stepping or in the
  // reference mode, and always an instruction that ARMv7-M lacks
  // (thumb::Instruction::armv7m), an MSR to BASEPRI or BASEPRI_MAX, and a
  // transfer that must be aligned from a base other than SP or PC
  // (thumb::Block::first_strict_transfer). One test in the block hook.
  enum Gate : std::uint8_t {
    divide_gate = 1,
    fpu_gate = 2,
    step_gate = 4,
    reference_gate = 8,
    armv7m_gate = 16,
    special_gate = 32
  };

  BlockTiming(const Cpu& cpu, std::uint32_t flash_size) : cpu_(cpu), flash_size_(flash_size) {}
  // Blocks below `flash_end` (past the loaded image) are kept by address.
  void cover(std::uint32_t flash_end);

  // The system clock changed (at `at`, an access of the block in flight,
  // if one did it): every block's cost anew.
  void clocks_changed(Ticks cycle, std::uint64_t system_hz, std::optional<Ticks> at = std::nullopt);
  Ticks cycle() const { return cycle_; }
  // The refill of `branch`, taken to `target`: its P, and a flash wait
  // state when the target is in flash and not in the prefetch buffer.
  Ticks refill(const thumb::Instruction& branch, std::uint32_t target) const {
    return (branch.refill + (target < flash_size_ && branch.misses_prefetch ? flash_wait_clocks_ : 0)) * cycle_;
  }
  // The same for the conditional branch that ends `block`.
  Ticks taken_refill(const thumb::Block& block, std::uint32_t target) const {
    return (block.taken_refill + (target < flash_size_ && block.taken_misses_prefetch ? flash_wait_clocks_ : 0)) *
           cycle_;
  }

  // The time after the block in flight; between slices, now.
  Ticks now() const { return next_time_; }
  // Time with no instruction run (an exception's entry or return).
  void add(Ticks delta) { next_time_ += delta; }
  // Time skipped inside the block in flight (a wait's turns, a sleep): the
  // rest of the block moves with it.
  void skip(Ticks delta) {
    block_time_ += delta;
    next_time_ += delta;
  }
  std::uint64_t instructions() const { return instructions_; }
  // What the debugger's step found to have run.
  void set_instructions(std::uint64_t count) { instructions_ = count; }
  // Instructions run without their blocks (a wait's skipped turns), and
  // how often the block at `start` ran among them.
  void count_skipped(std::uint64_t instructions, std::uint32_t start, std::uint64_t runs);

  // The gates closed now; see Gate.
  void set_gates(std::uint8_t mask) { gate_mask_ = mask; }
  // Where the short way ends: from here on something is due (the run
  // loop's, which alone sets it).
  void set_horizon(Ticks horizon) { horizon_ = horizon; }

  // The short way, in a few loads: a flash block decoded before, no gate
  // of it closed, starting before the horizon. Entered and counted, and
  // returned; nullptr leaves everything to the long way (nothing changed).
  const thumb::Block* enter_known(std::uint32_t address, std::uint32_t size) {
    const std::size_t index = address / 2;
    if (index >= flash_block_count_) return nullptr;
    auto& entry = flash_blocks_[index];
    // An entry without a block has no_size, which no block's size equals.
    if (entry.size != size || (entry.gates & gate_mask_) != 0) return nullptr;
    const thumb::Block* known = entry.block;
    Ticks start = next_time_;
    if (previous_ != nullptr && previous_->ends_conditional && address != previous_->address + previous_->size) {
      start += taken_refill(*previous_, address);
    }
    if (start >= horizon_) return nullptr;
    ++entry.runs;  // entry.end counts this size since decoded()
    current_ = previous_ = known;
    cursor_ = 0;
    block_time_ = start;
    next_time_ = start + entry.ticks;
    instructions_ += known->instruction_count;
    return known;
  }

  // The long way, in three steps: the refill of the branch that ended the
  // block before, if taken (after it nothing follows from a branch); the
  // block decoded; then entered, once the run loop lets it run.
  void add_taken_refill(std::uint32_t address);
  const thumb::Block& decoded(std::uint32_t address, std::uint32_t size);
  void enter(const thumb::Block& block);

  // The block in flight, from `pc` on, has not run.
  void rewind_to(std::uint32_t pc);
  // Only its first instruction ran (a single step), landing at `pc`.
  void ran_first_only(std::uint32_t pc);
  // When the instruction at `pc` of the block in flight started; now() if it is not in it.
  Ticks time_at(std::uint32_t pc) const;
  // The next block follows no branch of this one (an exception came between).
  void break_flow() { previous_ = nullptr; }
  // Between slices no block is in flight.
  void end_block() { current_ = nullptr; }
  const thumb::Block* current() const { return current_; }
  const thumb::Block* previous() const { return previous_; }

  // Which instruction of the block in flight made an access, and when. In
  // a memory callback, with the engine's registers at hand. `exhaustive`:
  // always by the operands (the reference mode), never by the block's
  // sole load or store.
  Site locate(std::uint32_t address, unsigned size, bool write, bool exhaustive) {
    if (!exhaustive && current_ != nullptr) {
      // Mostly one register-based transfer of the kind is left in the
      // block: that is it, and no register need be read.
      if (cursor_ == 0) {
        const auto& first = write ? current_->first_store : current_->first_load;
        if (first.index >= 0) {
          cursor_ = static_cast<std::size_t>(first.index) + 1;
          return {current_->address + first.offset, block_time_ + first.start_clock * cycle_};
        }
      }
      const auto& sole = write ? current_->sole_store : current_->sole_load;
      if (cursor_ < sole.size() && sole[cursor_] >= 0) {
        const auto only = static_cast<std::size_t>(sole[cursor_]);
        const auto& insn = current_->instructions[only];
        if (insn.memory.words == 1) {
          cursor_ = only + 1;
          return {current_->address + insn.offset, block_time_ + insn.start_clock * cycle_};
        }
      }
    }
    return search(address, size, write);
  }

  // New code in flash: what was decoded of it goes (its runs stay counted).
  void forget_code();
  // The flash code run so far, by block start address.
  std::vector<CodeRun> executed_code() const;

 private:
  [[gnu::noinline]] Site search(std::uint32_t address, unsigned size, bool write);
  // The code a direct branch leaves a block for, as it is now.
  thumb::HalfwordReader halfword_reader() const;
  Ticks block_ticks(const thumb::Block& block) const {
    return (block.clocks + block.prefetch_misses * flash_wait_clocks_) * cycle_;
  }

  // What the short way needs of a flash block, by address / 2: its decoded
  // form, its cost at the current clock, and how often it ran (coverage).
  struct FlashBlock {
    const thumb::Block* block = nullptr;
    Ticks ticks = 0;  // its clocks and flash waits at the current clock (clocks_changed())
    std::uint64_t runs = 0;
    std::uint32_t end = 0;  // past the last instruction of the longest block run from here
    static constexpr std::uint32_t no_size = ~std::uint32_t{0};
    std::uint32_t size = no_size;  // of `block`, at hand; no_size while there is none
    std::uint8_t gates = 0;        // the Gate bits it is subject to
  };

  const Cpu& cpu_;
  std::uint32_t flash_size_;
  std::unordered_map<std::uint64_t, thumb::Block> blocks_;  // flash's, by address << 32 | size
  std::array<thumb::Block, 2> sram_blocks_;                 // see decoded()
  unsigned next_sram_block_ = 0;
  std::vector<FlashBlock> flash_blocks_;
  std::size_t flash_block_count_ = 0;  // flash_blocks_.size(), at hand for the short way
  std::uint8_t gate_mask_ = 0;
  Ticks horizon_ = 0;
  // One clock of the system clock: at reset, the PIOSC's.
  Ticks cycle_ = piosc_period;
  Ticks flash_wait_clocks_ = 0;
  // next_time_ is the time after the block in flight (or now, between
  // slices); block_time_ when that block began.
  Ticks next_time_ = 0;
  Ticks block_time_ = 0;
  const thumb::Block* current_ = nullptr;
  std::size_t cursor_ = 0;                  // the next instruction of current_ an access can come from
  const thumb::Block* previous_ = nullptr;  // the block that ran last, for its taken branch
  std::uint64_t instructions_ = 0;
};

}  // namespace vboard
