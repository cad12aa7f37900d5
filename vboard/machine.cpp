#include "machine.h"


#include <algorithm>
#include <cstdio>

#include "board_dump.h"
#include "diagnostic_text.h"
#include "serial_port.h"

namespace vboard {

namespace {

using namespace memory_map;
using Kind = thumb::MemoryOperand::Kind;

// Two reads of one register this many clocks apart or closer, with nothing
// else between, are a polling loop.
constexpr Ticks poll_window_clocks = 16;
// How long a poll that nothing can end runs before it is called a stall.
constexpr Ticks stall_wait = ticks_per_second;
// The longest slice of execution between two services (signals, pacing,
// pty input) when no event or limit ends it sooner.
constexpr Ticks fast_quantum = ticks_per_second / 10;
constexpr Ticks realtime_quantum = ticks_per_second / 100;
// An unmapped write this close below SRAM is a push past the stack's bottom.
constexpr std::uint32_t below_sram_guard = 0x1000;
constexpr std::size_t sram_record_limit = 10'000;
constexpr std::uint32_t pf1 = 1;
constexpr std::uint32_t xpsr_thumb = 1U << 24;
// SRAM starts out filled with this byte, so that the stack's high-water mark
// is where it no longer holds it.
constexpr std::uint8_t sram_paint = 0xA5;

constexpr std::array<int, 16> core_registers{
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

std::string seconds(Ticks time) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(time / ticks_per_second),
                static_cast<unsigned long long>(time % ticks_per_second / ticks_per_nanosecond));
  return text;
}

std::string where(std::uint32_t pc, Ticks time) { return ", PC " + hex32(pc) + ", t=" + seconds(time) + " s"; }

std::string_view exception_name(std::uint32_t number) {
  switch (number) {
    case 2: return "SVC";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 7: return "BKPT";
    case 8: return "exception return";
    case 17: return "NOCP";
    case 18: return "invalid state";
    case 19: return "stack limit";
    case 21: return "lazy state preservation error";
    case 22: return "unaligned access";
    default: return "exception";
  }
}

bool in_range(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
  return address >= base && std::uint64_t{address} - base + length <= size;
}

}  // namespace

template <typename Body>
void Machine::guarded(Body&& body) {
  // Unicorn calls back through C: nothing may be thrown across it.
  try {
    body();
  } catch (const std::exception& e) {
    fault(ExitCode::host_io, std::string("host I/O error: ") + e.what(), next_time_);
    cpu_.stop();
  }
}

Machine::Machine(const ElfImage& image, AnalogInput& input, MachineOptions options)
    : options_(std::move(options)),
      board_(input),
      exceptions_(cpu_, board_.nvic(), board_.scs(), sram_base, sram_base + sram_size),
      wire_(Wire::Options{options_.serial, options_.record_serial, options_.on_serial, options_.rx, options_.rx_start}),
      pacer_(options_.serial, options_.interrupt,
             [this] {
               wire_.poll_input(next_time_);
               refresh_fixed_deadline();
             }),
      windows_{{{this, peripheral_base}, {this, scs_base}}} {
  if (options_.vcd) {
    const posix::StopSource stop{-1, options_.interrupt};  // a FIFO waits for its reader until then
    vcd_ = std::make_unique<BoardDump>(*options_.vcd, board_, stop);
  }
  if (vcd_ || options_.on_pin) pin_watch_.emplace(board_);
  quantum_ = options_.realtime ? realtime_quantum : fast_quantum;
  cpu_.map_memory(flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC);
  cpu_.map_memory(sram_base, sram_size, UC_PROT_ALL);
  cpu_.map_io(peripheral_base, peripheral_size, on_io_read, on_io_write, &windows_[0]);
  cpu_.map_io(scs_base, scs_size, on_io_read, on_io_write, &windows_[1]);
  const std::vector<std::uint8_t> paint(sram_size, sram_paint);
  cpu_.write_memory(sram_base, paint);
  load(image);
  flash_blocks_.assign(flash_end_ / 2 + 1, {});
  flash_block_count_ = flash_blocks_.size();
  poll_memo_.assign(flash_blocks_.size(), {});

  const std::uint64_t sram_last = sram_base + sram_size - 1;
  cpu_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this);
  if (options_.watch_sram) {
    cpu_.add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_sram_write), this, sram_base, sram_last);
    cpu_.add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_sram_read), this, stack_top, sram_last);
  }
  cpu_.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this);
  cpu_.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this);
  wire_board();
  clocks_changed();
  board_.clocks().on_system_clock_change([this](Ticks) { clocks_changed(); });

}

Machine::~Machine() = default;

void Machine::load(const ElfImage& image) {
  for (const auto& segment : image.segments()) {
    if (!in_range(segment.physical_address, segment.memory_size, flash_base, flash_size)) {
      throw ImageError("segment at " + hex32(segment.physical_address) + " (" +
                       std::to_string(segment.memory_size) + " bytes) lies outside flash");
    }
    cpu_.write_memory(segment.physical_address, segment.bytes);
    flash_end_ = std::max(flash_end_, segment.physical_address + segment.memory_size);
  }
  const auto sp = image.read_word(0);
  const auto reset = image.read_word(4);
  if (!sp || !reset) throw ImageError("no vector table at address 0");
  if ((*reset & 1U) == 0) throw ImageError("reset vector " + hex32(*reset) + " lacks the Thumb bit");
  // As the core does at reset: SP from word 0, PC from word 1.
  cpu_.set_reg(UC_ARM_REG_SP, *sp);
  initial_sp_ = *sp;
  cpu_.set_reg(UC_ARM_REG_PC, *reset & ~1U);
}

void Machine::wire_board() {
  board_.uart0().on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) { transmitted(byte, start, end); };
  board_.port_f().on_output_change = [this](unsigned pin, bool level, Ticks time) {
    if (pin != pf1) return;
    pf1_changes_.push_back({time, level});
  };
  // The dump draws AIN0's count, from whichever converter read it.
  for (unsigned n = 0; n < Adc::count; ++n) {
    board_.adc(n).on_result_read = [this](unsigned channel, std::uint16_t count, Ticks time) {
      if (vcd_ && channel == 0) vcd_->count(time, count);
    };
  }
  // A level driven from outside (--pin) changes a pin between accesses.
  for (const auto& port : gpio_ports) {
    board_.port(port.letter).on_pin_change = [this](char, unsigned, bool, Ticks time) { watch_pins(time); };
  }
}

// ---------------------------------------------------------------------------
// Blocks: time, the stack pointer, the FPU gate.

void Machine::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  auto& machine = *static_cast<Machine*>(user);
  const auto at = static_cast<std::uint32_t>(address);
  // The hook runs for every block: its common case calls nothing, and stays
  // apart from the long way, which alone needs the guard (it cannot throw).
  if (machine.check_next_) [[unlikely]] {
    machine.checked_block(at, size);
    return;
  }
  if (machine.known_block(at, size)) return;
  machine.guarded_block(at, size);
}

// A block after a pure poll's read, or after one that may have moved SP (check_next_).
void Machine::checked_block(std::uint32_t address, std::uint32_t size) {
  if (poll_turn_start_ != 0) note_poll_turn(address);
  if (sp_below_sram() || !known_block(address, size)) guarded_block(address, size);
}

void Machine::guarded_block(std::uint32_t address, std::uint32_t size) {
  guarded([&] { block(address, size); });
}

const thumb::Block& Machine::decoded(std::uint32_t address, std::uint32_t size) {
  FlashBlock* slot = nullptr;
  if (address / 2 < flash_blocks_.size()) {
    slot = &flash_blocks_[address / 2];
    if (slot->block != nullptr && slot->size == size) return *slot->block;
  }
  const auto [it, inserted] = blocks_.try_emplace((std::uint64_t{address} << 32) | size);
  if (inserted) {
    std::vector<std::uint8_t> code(size);
    cpu_.read_memory(address, code);
    it->second = thumb::decode_block(address, code);
  }
  if (slot != nullptr) {
    const auto& b = it->second;
    slot->block = &b;
    slot->size = b.size;
    slot->ticks = block_ticks(b);
    slot->end = std::max(slot->end, address + size);
    slot->gates = static_cast<std::uint8_t>(step_gate | (b.divides ? divide_gate : 0) |
                                            (b.first_floating_point >= 0 ? fpu_gate : 0) |
                                            (b.first_not_armv7m >= 0 ? armv7m_gate : 0));
  }
  return it->second;
}

Machine::PollMemo* Machine::memo_at(std::uint32_t loop_start) {
  return loop_start / 2 < poll_memo_.size() ? &poll_memo_[loop_start / 2] : nullptr;
}

// Flash runs at up to 40 MHz; the prefetch buffer keeps straight-line code
// at full speed, so only a refill after a branch waits for it: one wait
// state per 40 MHz step above the first (80 MHz: 1). Code in SRAM never waits.
void Machine::clocks_changed() {
  const auto hz = board_.clocks().system_hz();
  cycle_ = board_.clocks().system_period();
  constexpr std::uint64_t flash_hz = 40'000'000;
  flash_wait_clocks_ = hz > flash_hz ? (hz + flash_hz - 1) / flash_hz - 1 : 0;
  taken_refill_ = (thumb::refill_clocks + flash_wait_clocks_) * cycle_;
  for (auto& entry : flash_blocks_) {
    if (entry.block != nullptr) entry.ticks = block_ticks(*entry.block);
  }
}

void Machine::update_gate_mask() {
  gate_mask_ = static_cast<std::uint8_t>(armv7m_gate | (stepping_ ? step_gate : 0) |
                                         (board_.scs().divide_by_zero_traps() ? divide_gate : 0) |
                                         (fpu_granted_ ? 0 : fpu_gate));
}

Ticks Machine::block_ticks(const thumb::Block& block) const {
  return (block.clocks + block.refills * flash_wait_clocks_) * cycle_;
}

// What the NVIC holds pending changes only in an access or an event, and
// each of those ends here, as each slice starts here: so the block hook's
// short way need not ask the NVIC.
void Machine::update_horizon() { horizon_ = board_.nvic().attention() ? 0 : std::min(deadline_, event_due_); }

void Machine::fire_events(Ticks now) {
  board_.advance(now);
  event_due_ = board_.next_event();
  update_horizon();
}

// Where the pure poll that read last went: round again (that value loops),
// or on past its branch (that value leaves). Anything else, an exception
// taken between, says nothing.
void Machine::note_poll_turn(std::uint32_t address) {
  if (previous_ != nullptr) {
    if (auto* memo = memo_at(poll_turn_start_); memo != nullptr) {
      if (address == poll_turn_start_) {
        memo->looping.add(poll_turn_value_);
      } else if (address == previous_->address + previous_->size) {
        memo->leaving.add(poll_turn_value_);
      }
    }
  }
  poll_turn_start_ = 0;
}

bool Machine::sp_below_sram() const { return cpu_.reg(UC_ARM_REG_SP) < sram_base; }

// The common case in a few loads: a flash block decoded before, nothing
// due, nothing pending (update_horizon()), nothing to check. False leaves
// everything to block().
// Its callers have dealt with a pending poll turn and checked SP.
inline bool Machine::known_block(std::uint32_t address, std::uint32_t size) {
  const std::size_t index = address / 2;
  if (index >= flash_block_count_) return false;
  auto& entry = flash_blocks_[index];
  // An entry without a block has no_size, which no block's size equals.
  if (entry.size != size || (entry.gates & gate_mask_) != 0) return false;
  const thumb::Block* known = entry.block;
  Ticks start = next_time_;
  if (previous_ != nullptr && previous_->ends_conditional && address != previous_->address + previous_->size) {
    start += taken_refill_;
  }
  if (start >= horizon_) return false;
  ++entry.runs;  // entry.end counts this size since decoded()
  check_next_ = known->may_move_sp;
  current_ = previous_ = known;
  cursor_ = 0;
  block_counted_as_wait_ = false;
  block_time_ = start;
  next_time_ = start + entry.ticks;
  instructions_ += known->instruction_count;
  return true;
}

void Machine::block(std::uint32_t address, std::uint32_t size) {
  // The refill of a conditional branch that ended the last block, if taken.
  if (previous_ != nullptr && previous_->ends_conditional && address != previous_->address + previous_->size) {
    next_time_ += (thumb::refill_clocks + (address < flash_size ? flash_wait_clocks_ : 0)) * cycle_;
  }
  previous_ = nullptr;
  if (next_time_ >= event_due_) fire_events(next_time_);
  // Stopping here, before the block runs, leaves PC at its start: the one
  // place a slice can end and resume exactly (a stop from a memory callback
  // abandons the rest of the block, with PC at its start).
  if (!stepping_) {
    if (next_time_ >= deadline_) {
      stopped_by_hook_ = true;
      resume_at_ = address;
      cpu_.stop();
      return;
    }
    if (board_.nvic().attention() && exceptions_.preempting() != 0) {
      action_.kind = Action::Kind::interrupt;
      action_.pc = address;
      resume_at_ = address;
      cpu_.stop();
      return;
    }
  } else if (++step_blocks_ > 1) {
    // The step's instruction ended its block, and the engine enters the
    // next before its count stops it: that block has not run.
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  const auto& b = decoded(address, size);
  const bool divide_traps = b.divides && board_.scs().divide_by_zero_traps();
  if ((divide_traps || b.first_not_armv7m >= 0) && !stepping_) {
    // With CCR.DIV_0_TRP the engine is run up to the block's first division
    // (that it has not just stopped at) to look at its divisor first; and up
    // to an instruction ARMv7-M lacks, which it might run, to fault there.
    for (const auto& insn : b.instructions) {
      const std::uint32_t at = address + insn.offset;
      const bool stop_at = !insn.armv7m || (insn.divide && divide_traps);
      if (!stop_at || at == divide_checked_at_) continue;
      if (divide_until_ != at) {
        action_.kind = Action::Kind::divide_check;
        action_.pc = at;
        resume_at_ = address;
        divide_block_ = {address, address + size};
        cpu_.stop();
        return;
      }
      break;
    }
  }
  // A single step runs only the first instruction: it is looked at here.
  const auto& first = b.instructions.front();
  if (stepping_ && !first.armv7m && undefined_instruction(address, first, next_time_)) {
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  if (check_next_) {
    const auto sp = cpu_.reg(UC_ARM_REG_SP);
    if (sp < sram_base) {
      fault(ExitCode::stack_overflow, "stack overflow: SP " + hex32(sp) + " is below SRAM (" + hex32(sram_base) + ")",
            Site{address, next_time_});
      cpu_.stop();
      return;
    }
  }
  check_next_ = b.may_move_sp;
  // The FPU gate: Unicorn runs FP instructions whatever CPACR says, so each
  // block is checked until access is granted; after that the test is one flag.
  if (!fpu_granted_ && b.first_floating_point >= 0) {
    const auto index = static_cast<std::size_t>(b.first_floating_point);
    const auto& insn = b.instructions[index];
    char encoding[16];
    std::snprintf(encoding, sizeof encoding, insn.length == 4 ? "0x%08x" : "0x%04x", insn.encoding);
    // The block has not run: the exception returns to its start, and PC stays there.
    cpu_fault(ExitCode::fpu_disabled,
              std::string("FPU disabled: floating-point instruction ") + encoding +
                  " before CPACR grants CP10/CP11 access",
              Site{address + insn.offset, next_time_ + insn.start_clock * cycle_},
              CpuFault{exception::usage_fault, cfsr::nocp});
    action_.pc = address;
    fault_pc_.reset();
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  current_ = &b;
  previous_ = &b;
  cursor_ = 0;
  block_counted_as_wait_ = false;
  block_time_ = next_time_;
  next_time_ += address < flash_size ? block_ticks(b) : b.clocks * cycle_;  // code in SRAM never waits
  instructions_ += b.instructions.size();
  if (address / 2 < flash_blocks_.size()) {
    auto& entry = flash_blocks_[address / 2];
    ++entry.runs;
    entry.end = std::max(entry.end, address + size);
  }
}

// The block was counted whole as it began; from `pc` on it has not run.
void Machine::rewind_to(std::uint32_t pc) {
  if (current_ != nullptr) {
    const auto& insns = current_->instructions;
    for (std::size_t i = 0; i < insns.size(); ++i) {
      if (current_->address + insns[i].offset != pc) continue;
      instructions_ -= insns.size() - i;
      next_time_ = block_time_ + insns[i].start_clock * cycle_;
      break;
    }
  }
  previous_ = nullptr;
}

Ticks Machine::time_at(std::uint32_t pc) const {
  if (current_ == nullptr) return next_time_;
  for (std::size_t i = 0; i < current_->instructions.size(); ++i) {
    const auto& insn = current_->instructions[i];
    if (current_->address + insn.offset == pc) return block_time_ + insn.start_clock * cycle_;
  }
  return next_time_;
}

// ---------------------------------------------------------------------------
// Which instruction made an access, and when.

inline Machine::Site Machine::locate(std::uint32_t address, unsigned size, bool write) {
  // Mostly one register-based transfer of the kind is left in the block:
  // that is it, and no register need be read.
  if (current_ != nullptr && cursor_ == 0) {
    const auto& first = write ? current_->first_store : current_->first_load;
    if (first.index >= 0) {
      cursor_ = static_cast<std::size_t>(first.index) + 1;
      return {current_->address + first.offset, block_time_ + first.start_clock * cycle_};
    }
  }
  if (current_ != nullptr) {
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

Machine::Site Machine::search(std::uint32_t address, unsigned size, bool write) {
  if (current_ == nullptr) return {cpu_.reg(UC_ARM_REG_PC), next_time_};
  const auto& insns = current_->instructions;
  const auto want = write ? Kind::store : Kind::load;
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

// ---------------------------------------------------------------------------
// The bus.

std::uint64_t Machine::on_io_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& window = *static_cast<IoWindow*>(user);
  std::uint64_t value = 0;
  window.machine->guarded(
      [&] { value = window.machine->io_read(window.base + static_cast<std::uint32_t>(offset), size); });
  return value;
}

void Machine::on_io_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& window = *static_cast<IoWindow*>(user);
  window.machine->guarded([&] {
    window.machine->io_write(window.base + static_cast<std::uint32_t>(offset), size,
                             static_cast<std::uint32_t>(value));
  });
}

std::uint32_t Machine::io_read(std::uint32_t address, unsigned size) {
  if (ended_ || action_.kind != Action::Kind::none) return 0;
  auto site = locate(address, size, false);
  // Every model's events up to now first, so that the listeners hear of them in time order.
  if (site.time >= event_due_) fire_events(site.time);
  // A read of the address the last one read, with no event and no write
  // between: in a block that loops to itself without storing, a poll from
  // its second read; elsewhere from its third within a few clocks.
  const bool poll_block = current_ != nullptr && current_->self_loop && !current_->stores;
  const bool repeat = poll_.valid && poll_.address == address && site.time < poll_.event_due &&
                      (poll_block ? poll_.block == current_ : site.time - poll_.time <= poll_window_clocks * cycle_);
  if (repeat && !block_counted_as_wait_ && current_ != nullptr) {
    wait_instructions_ += current_->instructions.size();
    block_counted_as_wait_ = true;
  }
  Access access = board_.bus().read_unnamed(address, site.time, size);
  // An unknown register reads 0 for good: polled, it stalls like any other.
  const auto readable = [](const Access& a) {
    return a.result == Access::Result::ok || a.result == Access::Result::unknown_register;
  };
  const std::uint32_t loop_start = current_ != nullptr ? current_->poll_address : 0;
  const PollMemo* memo = loop_start != 0 && site.pc == loop_start ? memo_at(loop_start) : nullptr;
  if (readable(access) &&
      ((memo != nullptr && memo->loops(access.value)) ||
       (repeat && poll_.value == access.value && (poll_block || poll_.repeats >= 1)))) {
    // Nothing but an event can change what it reads: time goes straight
    // there, here in the callback, and the read is made again then (again,
    // while it reads a value the loop is known to go round on).
    if (!repeat) poll_.since = site.time;
    do {
      wait_for_event(site, address);
      if (ended_) return 0;
      access = board_.bus().read_unnamed(address, site.time, size);
      if (site.time >= event_due_) fire_events(site.time);
    } while (readable(access) && memo != nullptr && memo->loops(access.value) && !stop_requested_ &&
             site.time < std::min(limit_deadline(), input_deadline()));
  }
  if (memo != nullptr && !memo->leaving.contains(access.value)) {
    poll_turn_start_ = loop_start;
    poll_turn_value_ = access.value;
    check_next_ = true;
  }
  if (recording_) record(access, address, size, false, site);
  if (access.result != Access::Result::ok && !check_access(access, address, size, false, site)) return 0;
  if (repeat && poll_.value == access.value) {
    ++poll_.repeats;
    poll_.time = site.time;
  } else {
    poll_ = Poll{address, access.value, site.time, site.time, 0, current_, 0, true};
  }
  if (board_.input_exhausted()) {
    end(EndReason::input_exhausted);
    cpu_.stop();
  }
  // A read starts no frame and takes no input: only the models' events may
  // have moved (a FIFO read restarting conversions).
  event_due_ = board_.next_event();
  if (options_.realtime) deadline_ = std::min(deadline_, event_due_);
  update_horizon();
  poll_.event_due = event_due_;
  return access.value;
}

void Machine::io_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (ended_ || action_.kind != Action::Kind::none) return;
  const auto site = locate(address, size, true);
  if (site.time >= event_due_) fire_events(site.time);
  poll_.valid = false;
  const Access access = board_.bus().write_unnamed(address, value, site.time, size);
  if (recording_) record(access, address, size, true, site);
  if (access.result != Access::Result::ok && !check_access(access, address, size, true, site)) return;
  if (address >= scs_base) {
    fpu_granted_ = board_.scs().fpu_access_granted();
    update_gate_mask();
    // The hook changes between slices, where no translated code runs.
    if (board_.scs().unaligned_traps() != unaligned_trap_hook_.has_value()) request_stop();
  }
  if (pin_watch_) {
    // Only a port changes what its pins show.
    const auto* model = board_.bus().device_at(address);
    if (model != nullptr && model->name().starts_with("GPIO")) watch_pins(site.time);
  }
  update_deadline();
}

void Machine::record(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site) {
  Access named = access;
  board_.bus().name(named, address);
  const AccessRecord r{site.time,   site.pc, address,        access.value, size,
                       write,       access.result, named.device, named.register_name};
  if (options_.record_accesses) accesses_.push_back(r);
  if (options_.on_access) options_.on_access(r);
}

bool Machine::check_access(const Access& unnamed, std::uint32_t address, unsigned size, bool write,
                           const Site& site) {
  if (unnamed.result == Access::Result::ok) return true;
  Access access = unnamed;
  board_.bus().name(access, address);
  auto verdict = bus_rules_.judge(access, address, size, write);
  switch (verdict.kind) {
    case BusVerdict::Kind::ok: return true;
    case BusVerdict::Kind::warning: warn(verdict.text + where(site.pc, site.time), site.time); return true;
    case BusVerdict::Kind::fault: break;
  }
  cpu_fault(verdict.code, verdict.text, site, CpuFault{exception::bus_fault, cfsr::preciserr, address});
  cpu_.stop();
  return false;
}

// ---------------------------------------------------------------------------
// Idle fast-forward.

bool Machine::advance_to_event(Site& site, Ticks waiting_since) {
  const Ticks event = std::min(board_.next_event(), input_deadline());
  const Ticks limit = limit_deadline();
  if (event != never) {
    skip_to(std::min(event, limit), site);
    return true;
  }
  // Nothing can end the wait: after a second of it, a stall (unless the run's limit comes first).
  const Ticks stall_at = std::max(waiting_since + stall_wait, site.time);
  skip_to(std::min(stall_at, limit), site);
  return limit <= stall_at;
}

void Machine::wait_for_event(Site& site, std::uint32_t address) {
  if (advance_to_event(site, poll_.since)) return;
  Access named;
  board_.bus().name(named, address);
  fault(ExitCode::stall,
        "stall: polling " + access_name(named.device, named.register_name, address) +
            " for a change that can no longer come (no device event pending)",
        site);
  cpu_.stop();
}

void Machine::skip_to(Ticks target, Site& site) {
  if (target <= site.time) return;
  const Ticks delta = target - site.time;
  block_time_ += delta;
  next_time_ += delta;
  site.time = target;
  fire_events(target);
  wire_.deliver(target);
  if (options_.realtime) pacer_.pace(target);
  if (options_.interrupt != nullptr && options_.interrupt->load(std::memory_order_relaxed)) request_stop();
}

void Machine::idle() {
  // Asleep until an exception that could preempt with PRIMASK clear is
  // pending (or, for WFE, the event register or SEVONPEND's pending one).
  if (wfe_ && event_register_) {
    event_register_ = false;
    sleeping_ = false;
    return;
  }
  Site site{cpu_.reg(UC_ARM_REG_PC), next_time_};
  const Ticks since = next_time_;
  const auto& scb = board_.scs();
  for (;;) {
    const bool woken = exceptions_.wakes() || (wfe_ && scb.send_event_on_pending() && board_.nvic().any_pending());
    if (woken) break;
    if (ended_ || stop_requested_) return;
    const Ticks input = input_deadline();
    const Ticks limit = limit_deadline();
    if (!advance_to_event(site, since)) {
      fault(ExitCode::stall, "stall: the CPU sleeps with no device event pending to wake it", site);
      return;
    }
    // The run loop's own deadlines (input, limits, signals) come first; the
    // core sleeps on afterwards.
    if (next_time_ >= std::min(input, limit) || stop_requested_) return;
  }
  sleeping_ = false;
  event_register_ = false;
  if (const unsigned number = exceptions_.preempting(); number != 0) take(number, site.pc);
}

// ---------------------------------------------------------------------------
// SRAM, unmapped addresses, exceptions.

void Machine::on_sram_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  const auto a = static_cast<std::uint32_t>(address);
  if (a < m.lowest_write_) m.lowest_write_ = a;
  if (a >= stack_top && m.sram_outside_stack_.size() < sram_record_limit) {
    const auto site = m.locate(a, static_cast<unsigned>(size), true);
    m.sram_outside_stack_.push_back({site.time, site.pc, a, true});
  }
}

void Machine::on_sram_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  if (m.sram_outside_stack_.size() >= sram_record_limit) return;
  const auto a = static_cast<std::uint32_t>(address);
  const auto site = m.locate(a, static_cast<unsigned>(size), false);
  m.sram_outside_stack_.push_back({site.time, site.pc, a, false});
}

bool Machine::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.invalid(type, static_cast<std::uint32_t>(address), size); });
  return false;
}

void Machine::invalid(uc_mem_type type, std::uint32_t address, int size) {
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  if (fetch) {
    const std::string what = "bus fault: instruction fetch from unmapped address " + hex32(address);
    if (options_.on_fault == FaultPolicy::stop) {
      fault(ExitCode::bus_fault, what, next_time_);
    } else {
      cpu_fault(ExitCode::bus_fault, what, Site{address, next_time_}, CpuFault{exception::bus_fault, cfsr::ibuserr});
    }
    return;
  }
  const auto site = locate(address, static_cast<unsigned>(size), write);
  const std::string bytes = std::to_string(size) + "-byte ";
  const CpuFault bus_error{exception::bus_fault, cfsr::preciserr, address};
  if (type == UC_MEM_WRITE_PROT && address < flash_size) {
    cpu_fault(ExitCode::flash_write, "flash write: " + bytes + "write to " + hex32(address), site, bus_error);
  } else if (write && address < sram_base && address >= sram_base - below_sram_guard) {
    fault(ExitCode::stack_overflow, "stack overflow: write to " + hex32(address) + " just below SRAM", site);
  } else {
    cpu_fault(ExitCode::bus_fault,
              "bus fault: " + bytes + (write ? "write to" : "read of") + " unmapped address " + hex32(address), site,
              bus_error);
  }
}

void Machine::on_interrupt(uc_engine*, std::uint32_t number, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.interrupt(number); });
}

void Machine::interrupt(std::uint32_t number) {
  const auto pc = cpu_.reg(UC_ARM_REG_PC);
  switch (number) {
    case 2:  // SVC: PC is after it
      action_.kind = Action::Kind::svc;
      action_.pc = pc;
      cpu_.stop();
      return;
    case 8:  // a branch to EXC_RETURN in handler mode (PC without its bit 0)
      action_.kind = Action::Kind::exception_return;
      action_.pc = pc | 1U;
      cpu_.stop();
      return;
    case 7:
      cpu_fault(ExitCode::cpu_exception, "CPU exception: BKPT (7) cannot be delivered: no debugger is attached",
                Site{pc, time_at(pc)}, CpuFault{exception::hard_fault, 0, std::nullopt, hfsr::debugevt});
      break;
    case 22:
      cpu_fault(ExitCode::cpu_exception, "CPU exception: unaligned access (22)", Site{pc, time_at(pc)},
                CpuFault{exception::usage_fault, cfsr::unaligned});
      break;
    case 18:
      cpu_fault(ExitCode::cpu_exception, "CPU exception: invalid state (18)", Site{pc, time_at(pc)},
                CpuFault{exception::usage_fault, cfsr::invstate});
      break;
    default:
      fault(ExitCode::cpu_exception,
            "CPU exception: " + std::string(exception_name(number)) + " (" + std::to_string(number) +
                ") cannot be delivered",
            Site{pc, time_at(pc)});
      break;
  }
  cpu_.stop();
}

void Machine::check_divide(std::uint32_t address) {
  // Stopped at the division, or at an instruction ARMv7-M lacks. The engine
  // ends a block there, so mostly the block that ran ends just before it;
  // if it held the instruction, the rest of it has not run.
  std::array<std::uint8_t, 4> code{};
  cpu_.read_memory(address, code);
  const auto division = thumb::decode_block(address, code);
  if (division.instructions.empty()) return;
  const auto& insn = division.instructions.front();
  if (!insn.divide && insn.armv7m) return;
  rewind_to(address);
  divide_checked_at_ = address;
  if (!insn.armv7m) {
    // A breakpoint there comes first; a step from it faults (block()).
    if (breakpoints_.contains(address)) {
      at_breakpoint_ = true;
    } else {
      undefined_instruction(address, insn, next_time_);
    }
    return;
  }
  if (cpu_.reg(core_registers[division.instructions.front().divisor]) != 0) return;
  // One skipped by its IT block divides nothing. The engine stopped before
  // it, so xPSR holds the IT bits that it runs under.
  const auto xpsr = cpu_.reg(UC_ARM_REG_XPSR);
  if (!thumb::condition_passed(thumb::it_condition(xpsr), xpsr)) return;
  cpu_fault(ExitCode::cpu_exception, "divide by zero: UDIV/SDIV with CCR DIV_0_TRP set", Site{address, next_time_},
            CpuFault{exception::usage_fault, cfsr::divbyzero});
  fault_pc_ = address;
}

// An instruction ARMv7-M lacks, about to run (PC at it): UNDEFINED on the
// Cortex-M4, as the engine's own undefined instructions (after_error), unless
// its IT block skips it. xPSR holds the IT bits it runs under. True if it faulted.
bool Machine::undefined_instruction(std::uint32_t address, const thumb::Instruction& insn, Ticks time) {
  const auto xpsr = cpu_.reg(UC_ARM_REG_XPSR);
  if (!thumb::condition_passed(thumb::it_condition(xpsr), xpsr)) return false;
  char encoding[16];
  std::snprintf(encoding, sizeof encoding, insn.length == 4 ? "0x%08x" : "0x%04x", insn.encoding);
  cpu_fault(ExitCode::undefined_instruction, std::string("undefined instruction ") + encoding, Site{address, time},
            CpuFault{exception::usage_fault, cfsr::undefinstr});
  fault_pc_ = address;
  return true;
}

// The engine takes any unaligned single load or store, as the core does
// with CCR.UNALIGN_TRP clear. With it set, each instruction is looked at
// before it runs: a hook on every one, so a firmware that sets the trap runs
// several times slower, and one that does not pays nothing.
void Machine::update_unaligned_trap() {
  const bool wanted = board_.scs().unaligned_traps();
  if (wanted == unaligned_trap_hook_.has_value()) return;
  if (wanted) {
    unaligned_trap_hook_ = cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_instruction_unaligned_trap), this);
  } else {
    cpu_.remove_hook(*unaligned_trap_hook_);
    unaligned_trap_hook_.reset();
  }
  // Translated code has the hook's calls in it, or not.
  cpu_.drop_all_translations();
}

void Machine::on_instruction_unaligned_trap(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.check_alignment(static_cast<std::uint32_t>(address)); });
}

void Machine::check_alignment(std::uint32_t address) {
  if (ended_ || action_.kind != Action::Kind::none || current_ == nullptr) return;
  const auto& insns = current_->instructions;
  for (std::size_t i = 0; i < insns.size(); ++i) {
    if (current_->address + insns[i].offset != address) continue;
    const auto& m = insns[i].memory;
    // The trap covers single halfword and word transfers; the core faults
    // unaligned multiple, doubleword and floating-point ones trap or not.
    if (m.kind == thumb::MemoryOperand::Kind::none || m.words != 1 || (m.bytes != 2 && m.bytes != 4) ||
        insns[i].floating_point) {
      return;
    }
    // One skipped by its IT block accesses nothing. The decoder knows an IT
    // in the same block; the engine starts a block inside one only where it
    // was stopped there, and clears xPSR's IT bits in the translated code.
    if (insns[i].condition != thumb::always_condition &&
        !thumb::condition_passed(insns[i].condition, cpu_.reg(UC_ARM_REG_XPSR))) {
      return;
    }
    const std::uint32_t base = m.base == thumb::pc_register ? 0 : cpu_.reg(core_registers[m.base]);
    const std::uint32_t index = m.index == thumb::no_register ? 0 : cpu_.reg(core_registers[m.index]);
    const std::uint32_t at = thumb::reach(m, address, base, index).begin;
    if (at % m.bytes == 0) return;
    rewind_to(address);
    cpu_fault(ExitCode::cpu_exception,
              "unaligned access: " + std::to_string(m.bytes) + "-byte " +
                  (m.kind == thumb::MemoryOperand::Kind::load ? "load from " : "store to ") + hex32(at) +
                  " with CCR UNALIGN_TRP set",
              Site{address, next_time_}, CpuFault{exception::usage_fault, cfsr::unaligned});
    if (action_.kind == Action::Kind::fault) resume_at_ = address;
    cpu_.stop();
    return;
  }
}

bool Machine::is_wfe_stop(std::uint32_t pc) const {
  // Unicorn ends a WFE with "invalid instruction" and PC after it; the
  // block that ran ends with it there.
  return current_ != nullptr && current_->ends_with_wfe && pc == current_->address + current_->size;
}

void Machine::after_error(uc_err error) {
  const auto pc = cpu_.reg(UC_ARM_REG_PC);
  if (error == UC_ERR_INSN_INVALID) {
    std::array<std::uint8_t, 4> code{};
    cpu_.read_memory(pc, code);
    const auto first = static_cast<std::uint16_t>(code[0] | code[1] << 8);
    char encoding[16];
    if (thumb::starts_32bit(first)) {
      std::snprintf(encoding, sizeof encoding, "0x%04x%04x", first, code[2] | code[3] << 8);
    } else {
      std::snprintf(encoding, sizeof encoding, "0x%04x", first);
    }
    cpu_fault(ExitCode::undefined_instruction, std::string("undefined instruction ") + encoding, Site{pc, time_at(pc)},
              CpuFault{exception::usage_fault, cfsr::undefinstr});
    return;
  }
  const bool memory = error == UC_ERR_READ_UNMAPPED || error == UC_ERR_WRITE_UNMAPPED ||
                      error == UC_ERR_FETCH_UNMAPPED || error == UC_ERR_WRITE_PROT ||
                      error == UC_ERR_READ_PROT || error == UC_ERR_FETCH_PROT;
  fault(memory ? ExitCode::bus_fault : ExitCode::cpu_exception,
        std::string(memory ? "bus fault: " : "CPU exception: ") + uc_strerror(error), Site{pc, next_time_});
}

// ---------------------------------------------------------------------------
// Diagnostics and the end of the run.

void Machine::fault(ExitCode code, const std::string& what, const Site& site) {
  if (ended_) return;
  fault(code, what + ", PC " + hex32(site.pc), site.time);
  fault_pc_ = site.pc;
}

void Machine::fault(ExitCode code, const std::string& what, Ticks time) {
  if (ended_) return;  // the first fault ends the run; what follows is its echo
  diagnostics_.push_back({Diagnostic::Severity::fault, code, time, what + ", t=" + seconds(time) + " s"});
  ended_ = RunResult{code, EndReason::fault};
  request_stop();
  if (options_.on_diagnostic) options_.on_diagnostic(diagnostics_.back());
}

void Machine::cpu_fault(ExitCode code, const std::string& what, const Site& site, const CpuFault& cpu) {
  if (ended_ || action_.kind != Action::Kind::none) return;
  if (options_.on_fault == FaultPolicy::stop) {
    fault(code, what, site);
    return;
  }
  const unsigned target = cpu.exception == exception::hard_fault ? exceptions_.route_synchronous(exception::hard_fault)
                                                                 : exceptions_.route_fault(cpu.exception);
  if (target == 0 || (cpu.exception == exception::hard_fault && exceptions_.execution_priority() <= -1)) {
    fault(ExitCode::lockup,
          "lockup: " + what + " in exception " + std::to_string(exceptions_.current()) +
              ", where not even HardFault can preempt",
          site);
    return;
  }
  // Reported as it happens, then delivered: the run goes on in the firmware's handler.
  const std::string text = what + ", PC " + hex32(site.pc) + ", t=" + seconds(site.time) + " s: vectored";
  diagnostics_.push_back({Diagnostic::Severity::fault, ExitCode::ok, site.time, text});
  if (options_.on_diagnostic) options_.on_diagnostic(diagnostics_.back());
  action_.kind = Action::Kind::fault;
  action_.pc = site.pc;
  action_.fault = cpu;
  action_.what = what;
  request_stop();
}

void Machine::take(unsigned number, std::uint32_t return_address) {
  if (const auto failure = exceptions_.enter(number, return_address)) {
    fault(failure->code, failure->what, Site{return_address, next_time_});
    return;
  }
  next_time_ += ExceptionUnit::entry_clocks * cycle_;
  ++exceptions_taken_;
  event_register_ = true;
  previous_ = nullptr;
  poll_.valid = false;
  check_next_ = true;
}

void Machine::deliver_fault(const Action& action) {
  const auto& f = action.fault;
  if (f.exception != exception::hard_fault) board_.scs().record_fault(f.cfsr, f.address);
  const unsigned target =
      f.exception == exception::hard_fault ? exceptions_.route_synchronous(exception::hard_fault)
                                           : exceptions_.route_fault(f.exception);
  if (target == 0 || (f.exception == exception::hard_fault && exceptions_.execution_priority() <= -1)) {
    fault(ExitCode::lockup,
          "lockup: " + action.what + " in exception " + std::to_string(exceptions_.current()) +
              ", where not even HardFault can preempt",
          Site{action.pc, next_time_});
    return;
  }
  if (f.exception == exception::hard_fault) {
    board_.scs().record_hard_fault(f.hfsr);
  } else if (target == exception::hard_fault) {
    board_.scs().record_hard_fault(hfsr::forced);
  }
  take(target, action.pc);
}

void Machine::perform(Action action) {
  using Kind = Action::Kind;
  switch (action.kind) {
    case Kind::none: return;
    case Kind::interrupt:
      if (const unsigned number = exceptions_.preempting(); number != 0) take(number, action.pc);
      return;
    case Kind::svc: {
      const unsigned target = exceptions_.route_synchronous(exception::svcall);
      if (target == exception::svcall) {
        take(exception::svcall, action.pc);
      } else if (options_.on_fault == FaultPolicy::vector && target == exception::hard_fault) {
        action.fault = CpuFault{exception::hard_fault, 0, std::nullopt, hfsr::forced};
        action.what = "SVC at a priority that masks it";
        deliver_fault(action);
      } else {
        fault(ExitCode::cpu_exception,
              "CPU exception: SVC (2) cannot be taken at execution priority " +
                  std::to_string(exceptions_.execution_priority()) + ": it escalates to HardFault",
              Site{action.pc - 2, next_time_});
      }
      return;
    }
    case Kind::exception_return:
      if (const auto failure = exceptions_.leave(action.pc)) {
        fault(failure->code, failure->what, Site{cpu_.reg(UC_ARM_REG_PC), next_time_});
        return;
      }
      next_time_ += ExceptionUnit::return_clocks * cycle_;
      event_register_ = true;
      previous_ = nullptr;
      poll_.valid = false;
      check_next_ = true;
      if (exceptions_.returned_to_thread() && board_.scs().sleep_on_exit()) {
        sleeping_ = true;
        wfe_ = false;
      }
      return;
    case Kind::fault: deliver_fault(action); return;
    case Kind::divide_check:
      // The engine bakes the stop address into what it translates: the
      // block is translated afresh with it, and again without it after.
      divide_until_ = action.pc;
      cpu_.drop_translations(divide_block_.first, divide_block_.second);
      return;
  }
}

void Machine::warn(std::string text, Ticks time) {
  diagnostics_.push_back({Diagnostic::Severity::warning, ExitCode::ok, time, std::move(text)});
  if (options_.on_diagnostic) options_.on_diagnostic(diagnostics_.back());
}

void Machine::end(EndReason reason) {
  if (ended_) return;
  ended_ = RunResult{ExitCode::ok, reason};
  request_stop();
}

void Machine::finish() {
  if (finished_) return;
  finished_ = true;
  // An output that cannot be written at the end overrules a normal end; a
  // fault stays what ended the run, and the failure is said as a warning.
  const auto output_failed = [this](const std::string& what) {
    const std::string text = "host I/O error: " + what;
    if (!ended_ || ended_->reason != EndReason::fault) {
      ended_.reset();
      fault(ExitCode::host_io, text, next_time_);
    } else if (ended_->exit_code != ExitCode::host_io) {
      warn(text, next_time_);
    }
  };
  if (options_.serial != nullptr) {
    options_.serial->flush();
    if (!options_.serial->failure().empty()) output_failed(options_.serial->failure());
  }
  for (auto& notice : board_.notices()) {
    diagnostics_.push_back({Diagnostic::Severity::notice, ExitCode::ok, notice.time, std::move(notice.text)});
    if (options_.on_diagnostic) options_.on_diagnostic(diagnostics_.back());
  }
  if (vcd_) {
    try {
      vcd_->finish(next_time_);
    } catch (const std::exception& e) {
      output_failed(e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// The wire.

void Machine::transmitted(std::uint8_t byte, Ticks start, Ticks end) {
  if (!board_.u0tx_routed()) {
    if (!unrouted_warned_) {
      unrouted_warned_ = true;
      char text[160];
      std::snprintf(text, sizeof text,
                    "U0Tx not routed: UART0 sent 0x%02x while PA1 is not U0Tx (GPIODEN, GPIOAFSEL, GPIOPCTL "
                    "function 1): not on the wire, t=%s s",
                    byte, seconds(start).c_str());
      warn(text, start);
    }
    return;
  }
  wire_.frame(byte, end);
  const auto& uart = board_.uart0();
  // Frames also start as time advances outside any access, where nothing else
  // guards the VCD's writes.
  if (vcd_) guarded([&] { vcd_->uart_frame(start, byte, uart.bit_ticks(), uart.data_bits(), uart.stop_bits()); });
  // A listener hears each byte on time only if a slice ends there: see update_deadline().
  if (byte == '\r' && limits_.lines && wire_.lines_sent() == *limits_.lines) {
    line_limit_end_ = end;
    refresh_fixed_deadline();
  }
}

void Machine::watch_pins(Ticks now) {
  if (!pin_watch_) return;
  pin_watch_->update(board_, [&](std::size_t index, PinId pin, PinLevel level) {
    if (vcd_) guarded([&] { vcd_->pin(index, level, now); });  // also between slices, where nothing else guards it
    if (options_.on_pin) options_.on_pin(pin, level, now);
  });
}

// ---------------------------------------------------------------------------
// Slices and services.

Ticks Machine::input_deadline() const { return wire_.next_input(); }

void Machine::refresh_fixed_deadline() {
  limit_deadline_ = std::min({limits_.time.value_or(never), line_limit_end_, pause_at_});
  fixed_deadline_ = std::min({input_deadline(), limit_deadline_, quantum_end_});
}

void Machine::update_deadline() {
  if (stop_requested_) {
    deadline_ = horizon_ = 0;
    return;
  }
  // Device events need no stop of their own: every access first advances
  // the whole board to its time, so the firmware sees the same state either
  // way and the bytes keep their times. Only with the wall clock to keep do
  // they end a slice, so that each byte leaves on time.
  event_due_ = board_.next_event();
  deadline_ = fixed_deadline_;
  if (options_.realtime) deadline_ = std::min(deadline_, event_due_);
  // A listener of the wire hears each byte as its stop bit ends, not a slice later.
  if (options_.on_serial) deadline_ = std::min(deadline_, wire_.next_delivery());
  update_horizon();
}

void Machine::set_limits(const Limits& limits) {
  limits_ = limits;
  line_limit_end_ = never;
  if (limits_.lines) {
    // The limit's CR may be on the wire already.
    line_limit_end_ = *limits_.lines <= wire_.lines() ? next_time_ : wire_.line_end(*limits_.lines);
  }
  refresh_fixed_deadline();
}

void Machine::service() {
  const Ticks now = next_time_;
  board_.advance(now);
  wire_.deliver(now);
  watch_pins(now);  // pins driven from outside between runs
  wire_.poll_input(now);
  if (const auto byte = wire_.take_input(now, board_.uart0().frame_ticks())) board_.uart0().receive(*byte, now);
  if (options_.serial != nullptr && !options_.serial->failure().empty()) {
    fault(ExitCode::host_io, "host I/O error: " + options_.serial->failure(), now);
  } else if (board_.input_exhausted()) {
    end(EndReason::input_exhausted);
  } else if (limits_.lines && wire_.lines() >= *limits_.lines) {
    end(EndReason::lines);
  } else if (limits_.time && now >= *limits_.time) {
    end(EndReason::time);
  } else if (options_.interrupt != nullptr && options_.interrupt->load()) {
    end(EndReason::interrupted);
  } else if (options_.serial != nullptr && options_.serial->closed()) {
    end(EndReason::serial_closed);
  } else if (now >= pause_at_) {
    paused_ = true;
  }
  if (options_.realtime) pacer_.pace(now);
  if (options_.realtime && options_.serial != nullptr) options_.serial->flush();
}

Machine::SliceEnd Machine::run_slice(std::size_t count) {
  if (count == 0 && translated_for_steps_) {
    // Blocks translated for single steps would check their count at every instruction.
    cpu_.drop_all_translations();
    translated_for_steps_ = false;
  }
  stopped_by_hook_ = false;
  at_breakpoint_ = false;
  stop_requested_ = false;
  fault_pc_.reset();
  action_ = Action{};
  quantum_end_ = next_time_ + quantum_;
  refresh_fixed_deadline();
  update_deadline();
  const std::uint32_t until = divide_until_;
  resume_at_.reset();
  const uc_err error = cpu_.start(cpu_.reg(UC_ARM_REG_PC), count, until);
  // Once a code hook has been added (a breakpoint, a step's count), Unicorn
  // 2.0 reports some other PC after a stop from the block hook.
  if (resume_at_) cpu_.set_reg(UC_ARM_REG_PC, *resume_at_);
  update_unaligned_trap();
  divide_until_ = Cpu::no_end;
  if (until != Cpu::no_end) cpu_.drop_translations(divide_block_.first, divide_block_.second);
  const auto pc = cpu_.reg(UC_ARM_REG_PC);
  if (until != Cpu::no_end && pc == until && error == UC_ERR_OK && action_.kind == Action::Kind::none &&
      !stopped_by_hook_) {
    check_divide(pc);
    stopped_by_hook_ = true;  // not asleep: stopped at the division
  } else {
    divide_checked_at_ = Cpu::no_end;
  }
  if (ended_ && ended_->reason == EndReason::fault) {
    current_ = nullptr;
    // The faulting instruction, for a debugger that looks (Unicorn leaves the block's start).
    if (fault_pc_) cpu_.set_reg(UC_ARM_REG_PC, *fault_pc_);
    return SliceEnd::fault;
  }
  if (action_.kind != Action::Kind::none) {
    current_ = nullptr;
    const Action action = std::move(action_);
    action_ = Action{};
    perform(action);
    return ended_ && ended_->reason == EndReason::fault ? SliceEnd::fault : SliceEnd::stopped;
  }
  if (error == UC_ERR_INSN_INVALID && is_wfe_stop(pc)) {
    current_ = nullptr;
    wfe_ = true;
    return SliceEnd::idle;
  }
  if (error != UC_ERR_OK) {
    after_error(error);
    current_ = nullptr;
    if (action_.kind != Action::Kind::none) {
      const Action action = std::move(action_);
      action_ = Action{};
      perform(action);
    }
    return ended_ && ended_->reason == EndReason::fault ? SliceEnd::fault : SliceEnd::stopped;
  }
  current_ = nullptr;
  if (at_breakpoint_) return SliceEnd::breakpoint;
  if (stopped_by_hook_ || stop_requested_ || ended_ || count != 0) return SliceEnd::stopped;
  wfe_ = false;
  return SliceEnd::idle;
}

void Machine::run_once() {
  if (sleeping_) {
    idle();
    return;
  }
  switch (run_slice()) {
    case SliceEnd::breakpoint: step(); break;  // no debugger here: step over it
    case SliceEnd::idle:
      sleeping_ = true;
      idle();
      break;
    case SliceEnd::stopped:
    case SliceEnd::fault: break;
  }
}

RunResult Machine::run(const Limits& limits) {
  set_limits(limits);
  while (!ended_) {
    service();
    if (ended_) break;
    run_once();
  }
  finish();
  return *ended_;
}

std::uint32_t Machine::lowest_stack_write() const {
  // The lowest byte below the initial SP that no longer holds the paint.
  if (options_.watch_sram) return lowest_write_;
  if (initial_sp_ <= sram_base || initial_sp_ > sram_base + sram_size) return initial_sp_;
  std::vector<std::uint8_t> stack(initial_sp_ - sram_base);
  if (!cpu_.read_memory(sram_base, stack)) return initial_sp_;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (stack[i] != sram_paint) return sram_base + static_cast<std::uint32_t>(i);
  }
  return initial_sp_;
}

std::optional<RunResult> Machine::run_until(Ticks until) {
  pause_at_ = until;
  paused_ = false;
  refresh_fixed_deadline();
  update_deadline();
  while (!ended_ && !paused_) {
    service();
    if (ended_ || paused_) break;
    run_once();
  }
  pause_at_ = never;
  refresh_fixed_deadline();
  if (!ended_) return std::nullopt;
  finish();
  return *ended_;
}

void Machine::pause() {
  paused_ = true;
  request_stop();
}

std::vector<CodeRun> Machine::executed_code() const {
  std::vector<CodeRun> code;
  for (std::size_t i = 0; i < flash_blocks_.size(); ++i) {
    const auto& entry = flash_blocks_[i];
    if (entry.runs > 0) code.push_back({static_cast<std::uint32_t>(2 * i), entry.end, entry.runs});
  }
  return code;
}

Stats Machine::stats() const {
  Stats s;
  s.lines = wire_.lines();
  s.bytes = wire_.bytes();
  s.instructions = instructions_;
  s.wait_instructions = wait_instructions_;
  s.now = next_time_;
  s.exceptions = exceptions_taken_;
  const std::uint32_t lowest = lowest_stack_write();
  s.stack_bytes = lowest < initial_sp_ ? initial_sp_ - lowest : 0;
  const auto& uart = board_.uart0();
  s.frame_ticks = uart.bit_ticks() * uart.frame_bits();
  return s;
}

// ---------------------------------------------------------------------------
// The debugger's view.

std::uint32_t Machine::read_register(unsigned index) const {
  if (index < core_registers.size()) return cpu_.reg(core_registers[index]);
  if (index == 16) return cpu_.reg(UC_ARM_REG_XPSR) | xpsr_thumb;  // the core runs Thumb code only
  return 0;
}

void Machine::write_register(unsigned index, std::uint32_t value) {
  if (index < core_registers.size()) {
    cpu_.set_reg(core_registers[index], index == 15 ? value & ~1U : value);
  } else if (index == 16) {
    cpu_.set_reg(UC_ARM_REG_XPSR, value);
  }
}

bool Machine::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!in_range(address, out.size(), flash_base, flash_size) && !in_range(address, out.size(), sram_base, sram_size)) {
    return false;
  }
  return cpu_.read_memory(address, out);
}

bool Machine::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  const bool flash = in_range(address, data.size(), flash_base, flash_size);
  if (!flash && !in_range(address, data.size(), sram_base, sram_size)) return false;
  cpu_.write_memory(address, data);
  if (flash) {
    // New code: forget what was translated and decoded of it.
    cpu_.drop_translations(address, address + static_cast<std::uint32_t>(data.size()));
    blocks_.clear();
    for (auto& entry : flash_blocks_) entry.forget();  // the runs so far stay counted
    std::fill(poll_memo_.begin(), poll_memo_.end(), PollMemo{});
    poll_turn_start_ = 0;
    previous_ = current_ = nullptr;
  }
  return true;
}

void Machine::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  if (m.stepping_) return;
  m.rewind_to(static_cast<std::uint32_t>(address));
  m.at_breakpoint_ = true;
  m.cpu_.stop();
}

bool Machine::insert_breakpoint(std::uint32_t address) {
  if (!in_range(address, 2, flash_base, flash_size) && !in_range(address, 2, sram_base, sram_size)) return false;
  if (breakpoints_.contains(address)) return true;
  breakpoints_[address] = cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_breakpoint), this, address, address);
  cpu_.drop_translations(address, address + 4);
  return true;
}

bool Machine::remove_breakpoint(std::uint32_t address) {
  const auto it = breakpoints_.find(address);
  if (it == breakpoints_.end()) return false;
  cpu_.remove_hook(it->second);
  breakpoints_.erase(it);
  cpu_.drop_translations(address, address + 4);
  return true;
}

Halt Machine::step() {
  if (!ended_) service();
  if (ended_) return ended_->reason == EndReason::fault ? Halt::fault : Halt::ended;
  if (!translated_for_steps_) {
    // Blocks translated for free running would run whole despite the count of one.
    cpu_.drop_all_translations();
    translated_for_steps_ = true;
  }
  stepping_ = true;
  step_blocks_ = 0;
  update_gate_mask();
  const auto instructions = instructions_;
  const auto end = run_slice(1);
  stepping_ = false;
  update_gate_mask();
  // The block hook counted the whole block; one instruction ran.
  if (end != SliceEnd::fault && step_blocks_ > 1) {
    // It ended the block: its time and a taken branch's refill are counted.
    instructions_ = instructions + 1;
    previous_ = nullptr;
  } else if (end != SliceEnd::fault && previous_ != nullptr) {
    const auto& first = previous_->instructions.front();
    next_time_ = block_time_ + first.clocks * cycle_;
    instructions_ = instructions + 1;
    if (first.conditional_branch && cpu_.reg(UC_ARM_REG_PC) != previous_->address + first.length) {
      next_time_ += thumb::refill_clocks * cycle_;
    }
    previous_ = nullptr;
  }
  if (end == SliceEnd::fault) return Halt::fault;
  if (ended_) return Halt::ended;
  return Halt::step;
}

Halt Machine::resume(const std::function<bool()>& interrupt_requested) {
  if (breakpoints_.contains(cpu_.reg(UC_ARM_REG_PC))) {
    // Off the breakpoint first, or it would stop again at once.
    const auto halt = step();
    if (halt != Halt::step) return halt;
    if (breakpoints_.contains(cpu_.reg(UC_ARM_REG_PC))) return Halt::breakpoint;
  }
  for (;;) {
    service();
    if (ended_) return ended_->reason == EndReason::fault ? Halt::fault : Halt::ended;
    if (interrupt_requested && interrupt_requested()) return Halt::interrupted;
    if (sleeping_) {
      idle();
      continue;
    }
    switch (run_slice()) {
      case SliceEnd::breakpoint: return Halt::breakpoint;
      case SliceEnd::fault: return Halt::fault;
      case SliceEnd::idle:
        sleeping_ = true;
        idle();
        break;
      case SliceEnd::stopped: break;
    }
  }
}

}  // namespace vboard
