#include "machine.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

Machine::Machine(const ElfImage& image, AnalogInput& input, MachineOptions options)
    : options_(std::move(options)),
      board_(input),
      exceptions_(cpu_, board_.nvic(), board_.scs(), sram_base, sram_base + sram_size),
      wire_(Wire::Options{options_.serial, options_.record_serial, options_.on_serial, options_.rx, options_.rx_start}),
      pacer_(options_.serial, options_.interrupt,
             [this](Ticks now) {
               look_for_typed(now);
               return !wire_.input_full();
             }),
      // A dump's FIFO waits for its reader until a signal.
      observers_(board_, {options_.record_accesses, options_.on_access, options_.on_diagnostic, options_.on_pin},
                 options_.vcd, posix::StopSource{-1, options_.interrupt}),
      windows_{{{this, peripheral_base}, {this, ppb_base}}} {
  quantum_ = options_.realtime ? realtime_quantum : fast_quantum;
  interactive_serial_ = options_.serial != nullptr && options_.serial->interactive();
  cpu_.map_memory(flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC);
  cpu_.map_memory(sram_base, sram_size, UC_PROT_ALL);
  cpu_.map_io(peripheral_base, peripheral_size, on_io_read, on_io_write, &windows_[0]);
  cpu_.map_io(ppb_base, ppb_size, on_io_read, on_io_write, &windows_[1]);
  map_bit_band();
  const std::vector<std::uint8_t> paint(sram_size, sram_paint);
  cpu_.write_memory(sram_base, paint);
  load(image);
  timing_.cover(flash_end_);
  fast_ = FastForward(flash_end_, !options_.reference);
  update_gate_mask();

  const std::uint64_t sram_last = sram_base + sram_size - 1;
  cpu_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this);
  if (options_.watch_sram) {
    cpu_.add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_sram_write), this, sram_base, sram_last);
    cpu_.add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_sram_read), this, sram_base, sram_last);
  }
  cpu_.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this);
  cpu_.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this);
  wire_board();
  clocks_changed();
  board_.clocks().on_system_clock_change([this](Ticks now) { clocks_changed(now); });

}

Machine::~Machine() = default;

void Machine::load(const ElfImage& image) {
  for (const auto& segment : image.segments()) {
    // No bytes in the file (.bss, a NOLOAD stack or heap): nothing goes to
    // flash, as a flasher writes nothing for it; the reset path sets it up.
    if (segment.bytes.empty()) continue;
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
  lowest_write_ = *sp;
  // The stack cannot reach below the image's own data: the end of its
  // highest SRAM segment (.data, .bss) under the initial SP. One that ends
  // at the initial SP is the stack's own reservation, not data.
  stack_floor_ = sram_base;
  for (const auto& segment : image.segments()) {
    const std::uint64_t end = std::uint64_t{segment.virtual_address} + segment.memory_size;
    if (segment.virtual_address >= sram_base && end < initial_sp_) {
      stack_floor_ = std::max(stack_floor_, static_cast<std::uint32_t>(end));
    }
  }
  cpu_.set_reg(UC_ARM_REG_PC, *reset & ~1U);
}

void Machine::wire_board() {
  board_.uart0().on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) { transmitted(byte, start, end); };
  // The dump draws what every UART's receive line carries (UART0's from the
  // wire, the others' from their links).
  for (unsigned n = 0; n < Uart::count; ++n) {
    board_.uart(n).on_receive_line = [this, n](std::uint8_t byte, Ticks start) {
      guarded([&] { observers_.rx_frame(board_, n, byte, start); });
    };
  }
  wire_.on_incoming([this](std::uint8_t byte, Ticks start) { board_.uart0().on_receive_line(byte, start); });
  // The dump draws each channel's count, from whichever converter read it.
  for (unsigned n = 0; n < Adc::count; ++n) {
    board_.adc(n).on_result_read = [this](unsigned channel, std::uint16_t count, Ticks time) {
      observers_.count(channel, time, count);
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
  if (fast_.turn_expected()) fast_.note_turn(address, timing_.previous());
  if (sp_below_sram() || !known_block(address, size)) guarded_block(address, size);
}

void Machine::guarded_block(std::uint32_t address, std::uint32_t size) {
  guarded([&] { block(address, size); });
}

void Machine::clocks_changed(std::optional<Ticks> at) {
  timing_.clocks_changed(board_.clocks().system_period(), board_.clocks().system_hz(), at);
}

void Machine::update_gate_mask() {
  using Gate = BlockTiming::Gate;
  fp_gate_watching_ = fp_state_watched();
  timing_.set_gates(static_cast<std::uint8_t>(Gate::armv7m_gate | Gate::special_gate | (stepping_ ? Gate::step_gate : 0) |
                                              (options_.reference ? Gate::reference_gate : 0) |
                                              (board_.scs().divide_by_zero_traps() ? Gate::divide_gate : 0) |
                                              (fpu_granted_ && !fp_gate_watching_ ? 0 : Gate::fpu_gate)));
}

// What the NVIC holds pending changes only in an access or an event, and
// each of those ends here, as each slice starts here: so the block hook's
// short way need not ask the NVIC.
void Machine::update_horizon() {
  timing_.set_horizon(board_.nvic().attention() || after_block_ ? 0 : std::min(deadline_, event_due_));
}

// What the last block left to do before the next runs (the long way: the horizon is 0).
void Machine::follow_up() {
  after_block_ = false;
  if (basepri_write_ != 0) trim_basepri();
  if (fpca_kept_clear_) keep_fpca_clear();
  update_horizon();
}

void Machine::follow_up_next_block() {
  after_block_ = true;
  timing_.set_horizon(0);
}

void Machine::fire_events(Ticks now) {
  board_.advance(now);
  event_due_ = board_.next_event();
  update_horizon();
}

bool Machine::sp_below_sram() const { return cpu_.reg(UC_ARM_REG_SP) < sram_base; }

// The common case in a few loads (BlockTiming::enter_known): nothing due,
// nothing pending (update_horizon()), nothing to check. False leaves
// everything to block(). Its callers have dealt with a pending poll turn
// and checked SP.
inline bool Machine::known_block(std::uint32_t address, std::uint32_t size) {
  const thumb::Block* known = timing_.enter_known(address, size);
  if (known == nullptr) return false;
  check_next_ = known->may_move_sp;
  return true;
}

// The block is not run now: the next slice runs it up to `at` (translated
// afresh with that stop), where check_divide() looks at the instruction.
void Machine::stop_before(std::uint32_t at, std::uint32_t address, std::uint32_t size) {
  action_.kind = Action::Kind::divide_check;
  action_.pc = at;
  resume_at_ = address;
  divide_block_ = {address, address + size};
  cpu_.stop();
}

void Machine::block(std::uint32_t address, std::uint32_t size) {
  if (after_block_) follow_up();
  timing_.add_taken_refill(address);
  const Ticks now = timing_.now();
  if (now >= event_due_) fire_events(now);
  if (imprecise_) {
    // The first boundary after the store retired: the frame returns to this block.
    action_ = std::move(*imprecise_);
    imprecise_.reset();
    action_.pc = address;
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  // Stopping here, before the block runs, leaves PC at its start: the one
  // place a slice can end and resume exactly (a stop from a memory callback
  // abandons the rest of the block, with PC at its start).
  if (!stepping_) {
    if (now >= deadline_) {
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
  const auto& b = timing_.decoded(address, size);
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
        stop_before(at, address, size);
        return;
      }
      break;
    }
  }
  // A single step runs only the first instruction: it is looked at here.
  const auto& first = b.instructions.front();
  if (stepping_ && !first.armv7m && undefined_instruction(address, first, now)) {
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  if (check_next_) {
    const auto sp = cpu_.reg(UC_ARM_REG_SP);
    if (sp < sram_base) {
      fault(ExitCode::stack_overflow, "stack overflow: SP " + hex32(sp) + " is below SRAM (" + hex32(sram_base) + ")",
            Site{address, now});
      cpu_.stop();
      return;
    }
  }
  check_next_ = b.may_move_sp;
  if (b.first_strict_transfer >= 0 && !strict_transfers_watched(b)) {
    resume_at_ = address;
    stopped_by_hook_ = true;
    cpu_.stop();
    return;
  }
  if (b.divides && !divisions_watched(b)) {
    resume_at_ = address;
    stopped_by_hook_ = true;
    cpu_.stop();
    return;
  }
  if (b.basepri_write != 0) {
    basepri_write_ = b.basepri_write;
    basepri_before_ = cpu_.reg(UC_ARM_REG_BASEPRI);
    follow_up_next_block();
  }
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
              Site{address + insn.offset, now + insn.start_clock * timing_.cycle()},
              CpuFault{exception::usage_fault, cfsr::nocp});
    action_.pc = address;
    fault_pc_.reset();
    resume_at_ = address;
    cpu_.stop();
    return;
  }
  if (b.first_floating_point >= 0 && fp_state_watched()) {
    // Nothing before the block's first FP instruction touches the FP
    // registers: saved here, they are what that instruction would save.
    if (board_.scs().lazy_save_pending()) {
      if (const auto failure = exceptions_.save_lazy_fp()) {
        fault(failure->code, failure->what, Site{address, now});
        cpu_.stop();
        return;
      }
      update_gate_mask();
    }
    // FPCCR.ASPEN clear: FP instructions leave CONTROL.FPCA as it is; the
    // engine sets it, so it is cleared again at the next block.
    if (!board_.scs().automatic_fp_state() && (cpu_.reg(UC_ARM_REG_CONTROL) & 4U) == 0) {
      fpca_kept_clear_ = true;
      follow_up_next_block();
      // An MRS of CONTROL behind it in the block: the engine is run up to
      // it (as to a division), and FPCA cleared there.
      if (b.control_read_after_fp >= 0 && !stepping_) {
        const std::uint32_t at = address + b.instructions[static_cast<std::size_t>(b.control_read_after_fp)].offset;
        if (divide_until_ != at) {
          stop_before(at, address, size);
          return;
        }
      }
    }
  }
  timing_.enter(b);
}

bool Machine::divisions_watched(const thumb::Block& b) {
  bool watched = true;
  for (const auto& insn : b.instructions) {
    if (!insn.divide) continue;
    const std::uint32_t at = b.address + insn.offset;
    if (!divide_sites_.insert(at).second) continue;
    divide_sites_new_.push_back(at);
    watched = false;
  }
  if (!watched) divide_blocks_new_.emplace_back(b.address, b.address + b.size);
  return watched;
}

// Between slices, as for the strict transfers: a firmware without
// divisions has no hook, one with some pays a call on each division only.
void Machine::hook_divisions() {
  for (const auto at : divide_sites_new_) {
    cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_division), this, at, at);
  }
  for (const auto& [begin, end] : divide_blocks_new_) cpu_.drop_translations(begin, end);
  divide_sites_new_.clear();
  divide_blocks_new_.clear();
}

void Machine::on_division(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Machine*>(user)->time_division(static_cast<std::uint32_t>(address));
}

// Before the division runs, with its operands in the engine's registers:
// the rest of the block moves by what it costs beyond the table's figure.
// An IT block that skips it (one begun in the block) leaves it at that.
void Machine::time_division(std::uint32_t address) {
  const thumb::Block* block = timing_.current();
  const auto* insn = block != nullptr ? thumb::instruction_at(*block, address) : nullptr;
  if (insn == nullptr || !insn->divide) return;
  if (insn->condition != thumb::always_condition &&
      !thumb::condition_passed(insn->condition, cpu_.reg(UC_ARM_REG_XPSR))) {
    return;
  }
  const std::array<int, 2> ids{core_registers[insn->dividend], core_registers[insn->divisor]};
  std::array<std::uint32_t, 2> values{};
  cpu_.regs(ids, values);
  const auto clocks = thumb::divide_clocks(insn->signed_divide, values[0], values[1]);
  timing_.skip((clocks - thumb::divide_base_clocks) * timing_.cycle());
}

// ---------------------------------------------------------------------------
// The end of the run.

// ---------------------------------------------------------------------------
// Slices and services.

Ticks Machine::input_deadline() const { return wire_.next_input(); }

void Machine::refresh_fixed_deadline() {
  limit_deadline_ = std::min({limits_.time.value_or(never), line_limit_end_, pause_at_});
  // longest_run is no bound of the run's own (a wait is not idle for it), only where it stops.
  fixed_deadline_ = std::min({input_deadline(), limit_deadline_, quantum_end_, longest_run});
}

void Machine::update_deadline() {
  if (stop_requested_) {
    deadline_ = 0;
    timing_.set_horizon(0);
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

void Machine::events_moved() {
  event_due_ = board_.next_event();
  if (options_.realtime) deadline_ = std::min(deadline_, event_due_);
  update_horizon();
}

void Machine::set_limits(const Limits& limits) {
  limits_ = limits;
  line_limit_end_ = never;
  if (limits_.lines) {
    // The limit's CR may be on the wire already.
    line_limit_end_ = *limits_.lines <= wire_.lines() ? timing_.now() : wire_.line_end(*limits_.lines);
  }
  refresh_fixed_deadline();
}

void Machine::service() {
  // Between slices: a stop asked for in the slice or the stretch of sleep
  // before (a listener's pause, a signal) has been answered by now. Left
  // set, it would cut every later stretch of sleep short at once, with
  // time standing still.
  stop_requested_ = false;
  const Ticks now = timing_.now();
  board_.advance(now);
  wire_.deliver(now);
  watch_pins(now);  // pins driven from outside between runs
  wire_.poll_input(now);
  // A byte enters at its stop bit's end, which the slice may have run a little past.
  if (const auto byte = wire_.take_input(now, board_.uart0().frame_ticks())) {
    board_.uart0().receive(*byte, wire_.taken_due());
  }
  if (options_.serial != nullptr && !options_.serial->failure().empty()) {
    fault(ExitCode::host_io, "host I/O error: " + options_.serial->failure(), now);
  } else if (board_.input_exhausted()) {
    end(EndReason::input_exhausted);
  } else if (limits_.lines && wire_.lines() >= *limits_.lines) {
    end(EndReason::lines);
  } else if ((limits_.time && now >= *limits_.time) || now >= longest_run) {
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
  quantum_end_ = timing_.now() + quantum_;
  refresh_fixed_deadline();
  update_deadline();
  const std::uint32_t until = divide_until_;
  resume_at_.reset();
  const uc_err error = cpu_.start(cpu_.reg(UC_ARM_REG_PC), count, until);
  // Once a code hook has been added (a breakpoint, a step's count), Unicorn
  // 2.0 reports some other PC after a stop from the block hook.
  if (resume_at_) cpu_.set_reg(UC_ARM_REG_PC, *resume_at_);
  // What ended on the wire in the slice is the host's before anyone looks (a debugger's halt, the run's end).
  if (wire_.next_delivery() <= timing_.now()) guarded([&] { wire_.deliver(timing_.now()); });
  update_unaligned_trap();
  watch_strict_transfers();
  watch_divisions();
  if (basepri_write_ != 0) trim_basepri();
  if (fpca_kept_clear_) keep_fpca_clear();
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
    timing_.end_block();
    // The faulting instruction, for a debugger that looks (Unicorn leaves the block's start).
    if (fault_pc_) cpu_.set_reg(UC_ARM_REG_PC, *fault_pc_);
    return SliceEnd::fault;
  }
  if (action_.kind != Action::Kind::none) {
    timing_.end_block();
    const Action action = std::move(action_);
    action_ = Action{};
    perform(action);
    return ended_ && ended_->reason == EndReason::fault ? SliceEnd::fault : SliceEnd::stopped;
  }
  // Sleep waits for an imprecise fault still pending: it is taken first.
  const auto deliver_imprecise = [&] {
    Action action = std::move(*imprecise_);
    imprecise_.reset();
    action.pc = pc;
    perform(action);
    return ended_ && ended_->reason == EndReason::fault ? SliceEnd::fault : SliceEnd::stopped;
  };
  if (error == UC_ERR_INSN_INVALID && is_wfe_stop(pc)) {
    timing_.end_block();
    if (imprecise_) return deliver_imprecise();
    wfe_ = true;
    return SliceEnd::idle;
  }
  if (error != UC_ERR_OK) {
    after_error(error);
    timing_.end_block();
    if (action_.kind != Action::Kind::none) {
      const Action action = std::move(action_);
      action_ = Action{};
      perform(action);
    }
    return ended_ && ended_->reason == EndReason::fault ? SliceEnd::fault : SliceEnd::stopped;
  }
  timing_.end_block();
  if (at_breakpoint_) return SliceEnd::breakpoint;
  if (stopped_by_hook_ || stop_requested_ || ended_ || count != 0) return SliceEnd::stopped;
  if (imprecise_) return deliver_imprecise();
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
      fall_asleep();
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

}  // namespace vboard
