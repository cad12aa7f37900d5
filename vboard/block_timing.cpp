#include "block_timing.h"

#include <algorithm>
#include <array>

namespace vboard {

void BlockTiming::cover(std::uint32_t flash_end) {
  flash_blocks_.assign(flash_end / 2 + 1, {});
  flash_block_count_ = flash_blocks_.size();
}

// The data sheet's flash: at most 40 MHz, so above that it runs at half
// the system clock behind a prefetch buffer of two 64-bit lines, which keeps
// straight-line code at full speed (two words a flash clock); a branch that
// misses the buffer waits one state (thumb::in_prefetch_buffer()).
void BlockTiming::clocks_changed(Ticks cycle, std::uint64_t system_hz, std::optional<Ticks> at) {
  if (current_ != nullptr && at && *at >= block_time_ && *at <= next_time_ && cycle != cycle_) {
    // The clocks of the block before `at` ran at the old clock, the rest run
    // at the new one: block_time_ moves so that each later instruction's
    // start_clock lands at or after `at`, and the block ends with them.
    const Ticks done = (*at - block_time_) / cycle_;
    const Ticks left = (next_time_ - *at) / cycle_;
    block_time_ = *at - done * cycle;  // may lie before the block's start: only later clocks are placed from it
    next_time_ = *at + left * cycle;
  }
  cycle_ = cycle;
  constexpr std::uint64_t flash_hz = 40'000'000;
  flash_wait_clocks_ = system_hz > flash_hz ? 1 : 0;
  for (auto& entry : flash_blocks_) {
    if (entry.block != nullptr) entry.ticks = block_ticks(*entry.block);
  }
}

void BlockTiming::count_skipped(std::uint64_t instructions, std::uint32_t start, std::uint64_t runs) {
  instructions_ += instructions;
  if (start / 2 < flash_blocks_.size()) flash_blocks_[start / 2].runs += runs;
}

void BlockTiming::add_taken_refill(std::uint32_t address) {
  if (previous_ != nullptr && previous_->ends_conditional && address != previous_->address + previous_->size) {
    next_time_ += taken_refill(*previous_, address);
  }
  previous_ = nullptr;
}

thumb::HalfwordReader BlockTiming::halfword_reader() const {
  return [this](std::uint32_t at) -> std::optional<std::uint16_t> {
    std::array<std::uint8_t, 2> bytes{};
    if (!cpu_.read_memory(at, bytes)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  };
}

const thumb::Block& BlockTiming::decoded(std::uint32_t address, std::uint32_t size) {
  FlashBlock* slot = nullptr;
  if (address / 2 < flash_blocks_.size()) {
    slot = &flash_blocks_[address / 2];
    if (slot->block != nullptr && slot->size == size) return *slot->block;
  }
  std::vector<std::uint8_t> code(size);
  if (address >= flash_size_) {
    // Code in SRAM can be written over, and the engine translates it anew:
    // so is it decoded, each time, into one of two places (the block in
    // flight and the one before it, whose branch the next block's refill
    // needs). Nothing of it is kept beyond them.
    auto& scratch = sram_blocks_[next_sram_block_];
    next_sram_block_ ^= 1U;
    cpu_.read_memory(address, code);
    scratch = thumb::decode_block(address, code, halfword_reader());
    return scratch;
  }
  const auto [it, inserted] = blocks_.try_emplace((std::uint64_t{address} << 32) | size);
  if (inserted) {
    cpu_.read_memory(address, code);
    it->second = thumb::decode_block(address, code, halfword_reader());
  }
  if (slot != nullptr) {
    const auto& b = it->second;
    slot->block = &b;
    slot->size = b.size;
    slot->ticks = block_ticks(b);
    slot->end = std::max(slot->end, address + size);
    slot->gates = static_cast<std::uint8_t>(step_gate | reference_gate | (b.divides ? divide_gate : 0) |
                                            (b.first_floating_point >= 0 ? fpu_gate : 0) |
                                            (b.first_not_armv7m >= 0 ? armv7m_gate : 0) |
                                            (b.basepri_write != 0 || b.first_strict_transfer >= 0 ? special_gate : 0));
  }
  return it->second;
}

void BlockTiming::enter(const thumb::Block& b) {
  current_ = previous_ = &b;
  cursor_ = 0;
  block_time_ = next_time_;
  next_time_ += b.address < flash_size_ ? block_ticks(b) : b.clocks * cycle_;  // code in SRAM never waits
  instructions_ += b.instructions.size();
  if (b.address / 2 < flash_blocks_.size()) {
    auto& entry = flash_blocks_[b.address / 2];
    ++entry.runs;
    entry.end = std::max(entry.end, b.address + b.size);
  }
}

void BlockTiming::rewind_to(std::uint32_t pc) {
  if (current_ != nullptr) {
    if (const auto* insn = thumb::instruction_at(*current_, pc)) {
      const auto& insns = current_->instructions;
      instructions_ -= insns.size() - static_cast<std::size_t>(insn - insns.data());
      next_time_ = block_time_ + insn->start_clock * cycle_;
    }
  }
  previous_ = nullptr;
}

void BlockTiming::ran_first_only(std::uint32_t pc) {
  if (previous_ == nullptr) return;
  const auto& first = previous_->instructions.front();
  next_time_ = block_time_ + first.clocks * cycle_;
  if (first.conditional_branch && pc != previous_->address + first.length) next_time_ += refill(first, pc);
  previous_ = nullptr;
}

Ticks BlockTiming::time_at(std::uint32_t pc) const {
  const auto* insn = current_ != nullptr ? thumb::instruction_at(*current_, pc) : nullptr;
  return insn != nullptr ? block_time_ + insn->start_clock * cycle_ : next_time_;
}

Site BlockTiming::search(std::uint32_t address, unsigned size, bool write) {
  if (current_ == nullptr) return {cpu_.reg(UC_ARM_REG_PC), next_time_};
  const auto& insns = current_->instructions;
  const auto want = write ? thumb::MemoryOperand::Kind::store : thumb::MemoryOperand::Kind::load;
  std::size_t first = insns.size();
  // Registers are in the engine's state during a memory callback, so each
  // candidate's address can be computed; the cursor keeps repeated accesses
  // to one address (a read-modify-write) with their own instructions.
  for (std::size_t i = cursor_; i < insns.size(); ++i) {
    const auto& m = insns[i].memory;
    if (m.kind != want) continue;
    if (first == insns.size()) first = i;
    const std::uint32_t pc = current_->address + insns[i].offset;
    const std::uint32_t base = m.base == thumb::pc_register ? 0 : cpu_.reg(core_registers[m.base]);
    const std::uint32_t index = m.index == thumb::no_register ? 0 : cpu_.reg(core_registers[m.index]);
    const auto range = thumb::reach(m, pc, base, index);
    if (range.contains(address)) {
      cursor_ = address + size < range.end ? i : i + 1;
      return {pc, block_time_ + insns[i].start_clock * cycle_};
    }
  }
  if (first < insns.size()) {
    cursor_ = first + 1;
    return {current_->address + insns[first].offset, block_time_ + insns[first].start_clock * cycle_};
  }
  return {current_->address, block_time_};
}

void BlockTiming::forget_code() {
  blocks_.clear();
  for (auto& entry : flash_blocks_) {
    entry.block = nullptr;
    entry.size = FlashBlock::no_size;
  }
  previous_ = current_ = nullptr;
}

std::vector<CodeRun> BlockTiming::executed_code() const {
  std::vector<CodeRun> code;
  for (std::size_t i = 0; i < flash_blocks_.size(); ++i) {
    const auto& entry = flash_blocks_[i];
    if (entry.runs > 0) code.push_back({static_cast<std::uint32_t>(2 * i), entry.end, entry.runs});
  }
  return code;
}

}  // namespace vboard
