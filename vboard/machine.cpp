#include "machine.h"


#include <algorithm>
#include <cstdio>

#include "board_dump.h"
#include "diagnostic_text.h"
#include "failure.h"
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
// How far a wait goes between two looks at a port that can be typed into:
// a typed byte waits no longer than this for the firmware to get it.
constexpr Ticks typed_look_interval = ticks_per_second / 100;
// An unmapped write this close below SRAM is a push past the stack's bottom.
constexpr std::uint32_t below_sram_guard = 0x1000;
constexpr std::size_t sram_record_limit = 10'000;
constexpr std::uint32_t xpsr_thumb = 1U << 24;
// SRAM starts out filled with this byte, so that the stack's high-water mark
// is where it no longer holds it.
constexpr std::uint8_t sram_paint = 0xA5;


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
    fault(failure_code(e), failure_text(e), timing_.now());
    cpu_.stop();
  }
}

Machine::Machine(const ElfImage& image, AnalogInput& input, MachineOptions options)
    : options_(std::move(options)),
      board_(input),
      exceptions_(cpu_, board_.nvic(), board_.scs(), sram_base, sram_base + sram_size),
      wire_(Wire::Options{options_.serial, options_.record_serial, options_.on_serial, options_.rx, options_.rx_start}),
      pacer_(options_.serial, options_.interrupt, [this](Ticks now) { look_for_typed(now); }),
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
  lowest_write_ = *sp;
  cpu_.set_reg(UC_ARM_REG_PC, *reset & ~1U);
}

void Machine::wire_board() {
  board_.uart0().on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) { transmitted(byte, start, end); };
  // The dump draws each channel's count, from whichever converter read it.
  for (unsigned n = 0; n < Adc::count; ++n) {
    board_.adc(n).on_result_read = [this](unsigned channel, std::uint16_t count, Ticks time) {
      if (vcd_) vcd_->count(channel, time, count);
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

void Machine::clocks_changed() { timing_.clocks_changed(board_.clocks().system_period(), board_.clocks().system_hz()); }

void Machine::update_gate_mask() {
  using Gate = BlockTiming::Gate;
  timing_.set_gates(static_cast<std::uint8_t>((stepping_ ? Gate::step_gate : 0) |
                                              (options_.reference ? Gate::reference_gate : 0) |
                                              (board_.scs().divide_by_zero_traps() ? Gate::divide_gate : 0) |
                                              (fpu_granted_ ? 0 : Gate::fpu_gate)));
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

bool Machine::sp_below_sram() const { return cpu_.reg(UC_ARM_REG_SP) < sram_base; }

// The common case in a few loads (BlockTiming::enter_known): nothing due,
// nothing pending (update_horizon()), nothing to check. False leaves
// everything to block(). Its callers have dealt with a pending poll turn
// and checked SP.
inline bool Machine::known_block(std::uint32_t address, std::uint32_t size) {
  if (!timing_.enter_known(address, size, horizon_)) return false;
  check_next_ = timing_.current()->may_move_sp;
  return true;
}

void Machine::block(std::uint32_t address, std::uint32_t size) {
  timing_.add_taken_refill(address);
  const Ticks now = timing_.now();
  if (now >= event_due_) fire_events(now);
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
  if (b.divides && !stepping_ && board_.scs().divide_by_zero_traps()) {
    // With CCR.DIV_0_TRP the engine is run up to the block's first division
    // (that it has not just stopped at) to look at its divisor first.
    for (const auto& insn : b.instructions) {
      const std::uint32_t at = address + insn.offset;
      if (!insn.divide || at == divide_checked_at_) continue;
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
  timing_.enter(b);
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
  auto site = timing_.locate(address, size, false, options_.reference);
  // Every model's events up to now first, so that the listeners hear of them in time order.
  if (site.time >= event_due_) fire_events(site.time);
  const Access access = board_.bus().read_unnamed(address, site.time, size);
  if (recording_) record(access, address, size, false, site);
  if (access.result != Access::Result::ok && !check_access(access, address, size, false, site)) return 0;
  // A pure poll's read (fast_forward.h); an unknown register reads 0 for
  // good: polled, it waits like any other.
  std::uint32_t value = access.value;
  const std::uint32_t loop_start = timing_.current() != nullptr ? timing_.current()->poll_address : 0;
  if (loop_start != 0 && site.pc == loop_start) {
    if (fast_.loops(loop_start, value)) {
      value = poll_wait(site, address, size, access);
      if (ended_) return 0;
      if (!fast_.loops(loop_start, value)) fast_.end_wait();
    } else {
      fast_.end_wait();
    }
    if (!fast_.leaves(loop_start, value)) {
      fast_.expect_turn(loop_start, value);
      check_next_ = true;
    }
  } else {
    fast_.end_wait();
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
  return value;
}

// Returns what the loop's load gets: `access`'s value, or, when the turn
// that meets the next event can be run here, what that turn reads.
std::uint32_t Machine::poll_wait(Site& site, std::uint32_t address, unsigned size, Access access) {
  const thumb::Block& loop = *timing_.current();
  const auto first = static_cast<std::size_t>(loop.poll_start);
  const std::uint64_t turn_instructions = loop.instructions.size() - first;
  // A turn: the rest of the loop after the load, then the taken branch's refill.
  const Ticks period = (loop.clocks - loop.instructions[first].start_clock) * timing_.cycle() + timing_.refill(loop.address);
  const bool may_skip = fast_.enabled() && !stepping_ && breakpoints_.empty() && !options_.watch_sram;
  // Each pass is a read that the loop goes round on.
  for (;;) {
    wait_instructions_ += turn_instructions;
    const Ticks since = fast_.wait(loop.poll_address, access.value, site.time);
    // Nothing can change what it reads: after a second of it, a stall
    // (unless the run's limit comes first).
    const Ticks event = board_.next_event();
    const bool quiet = event == never && input_deadline() == never;
    const Ticks stall_at = quiet && !quiet_wait_until() ? since + stall_wait : never;
    if (site.time >= stall_at && limit_deadline() > site.time) {
      Access named;
      board_.bus().name(named, address);
      fault(ExitCode::stall,
            "stall: polling " + access_name(named.device, named.register_name, address) +
                " for a change that can no longer come (no device event pending)",
            site);
      cpu_.stop();
      return 0;
    }
    if (!may_skip || (board_.nvic().attention() && exceptions_.preempting() != 0) ||
        !board_.bus().steady_read(address, access.value)) {
      return access.value;
    }
    // Typed input can come at any time: the port is looked at between stretches.
    const bool typed = typed_input();
    const Ticks deadline = std::min({deadline_, limit_deadline(), input_deadline(), stall_at,
                                     typed ? site.time + typed_look_interval : never});
    // The turns whose reads come before the next event and the deadline
    // read this value again: skipped. The one after them meets the event.
    const std::uint64_t turns = FastForward::turns_before(site.time, period, std::min(event, deadline));
    if (turns != 0) {
      if (recording_) {
        for (std::uint64_t k = 1; k <= turns; ++k) {
          record(access, address, size, false, Site{site.pc, site.time + k * period});
        }
      }
      const Ticks delta = turns * period;
      // The wall clock first, if kept: with --realtime, or, for a wait that
      // only typed input can end, always. A signal meanwhile ends the run here.
      if (options_.realtime) {
        pacer_.pace(site.time + delta);
      } else if (typed && quiet && limit_deadline() == never) {
        pacer_.hold(site.time, site.time + delta);
      }
      if (options_.interrupt != nullptr && options_.interrupt->load(std::memory_order_relaxed)) {
        request_stop();
        return access.value;
      }
      timing_.skip(delta);
      site.time += delta;
      timing_.count_skipped(turns * turn_instructions, loop.poll_address, turns);
      wait_instructions_ += turns * turn_instructions;
    }
    if (typed) look_for_typed(site.time);
    // That turn begins at its load (the loop's block starts there): its
    // block's events fire first, as the block hook would fire them, which
    // the rest of this turn cannot see. If then no interrupt is to be
    // taken and the slice goes on, it reads here, and the loop's load gets
    // what it reads.
    const Ticks next = site.time + period;
    if (event == never || next >= deadline) return access.value;
    fire_events(next);
    if ((board_.nvic().attention() && exceptions_.preempting() != 0) || stop_requested_ || next >= deadline_) {
      return access.value;
    }
    timing_.skip(period);
    site.time = next;
    timing_.count_skipped(turn_instructions, loop.poll_address, 1);
    access = board_.bus().read_unnamed(address, site.time, size);
    if (recording_) record(access, address, size, false, site);
    if (access.result != Access::Result::ok && !check_access(access, address, size, false, site)) return 0;
    if (!fast_.loops(loop.poll_address, access.value)) return access.value;
  }
}

void Machine::io_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (ended_ || action_.kind != Action::Kind::none) return;
  const auto site = timing_.locate(address, size, true, options_.reference);
  if (site.time >= event_due_) fire_events(site.time);
  fast_.end_wait();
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
  Ticks until = std::min(board_.next_event(), input_deadline());
  const Ticks limit = limit_deadline();
  const bool quiet = until == never;
  if (quiet) {
    const auto bound = quiet_wait_until();
    if (!bound) {
      // Nothing can end the wait: after a second of it, a stall (unless the run's limit comes first).
      const Ticks stall_at = std::max(waiting_since + stall_wait, site.time);
      skip_to(std::min(stall_at, limit), site);
      return limit <= stall_at;
    }
    until = *bound;
  }
  const bool typed = typed_input();
  if (typed) until = std::min(until, site.time + typed_look_interval);
  const Ticks target = std::min(until, limit);
  // Without --realtime, a wait races to its bound as the run does; with none,
  // nothing but typed input can end it, which comes at the wall clock's pace.
  if (typed && quiet && limit == never && !options_.realtime) pacer_.hold(site.time, target);
  skip_to(target, site);
  if (typed) look_for_typed(site.time);
  return true;
}

// A wait that no device event and no due input can end may go on without a
// stall verdict only while input can still come, and only until then:
// - a port that can be typed into may bring some at any moment, so the wait
//   lasts as long as the run (at the wall clock's pace, with --realtime);
// - once --rx has ended, more is waited for up to the run's bound (--time, a
//   check's timeout); a run that nothing bounds and nothing can wake would
//   never end, and that is a stall.
// nullopt: a stall, a second into the wait.
std::optional<Ticks> Machine::quiet_wait_until() const {
  if (typed_input()) return limit_deadline();
  if (!options_.rx.empty() && limit_deadline() != never) return limit_deadline();
  return std::nullopt;
}

bool Machine::typed_input() const {
  return options_.serial != nullptr && options_.serial->interactive() && options_.serial->input_fd() >= 0;
}

void Machine::look_for_typed(Ticks now) {
  wire_.poll_input(now);
  refresh_fixed_deadline();
  // As for --rx, the slice ends where the byte is due, so that the next
  // service hands it to UART0.
  deadline_ = std::min(deadline_, fixed_deadline_);
  update_horizon();
}

void Machine::skip_to(Ticks target, Site& site) {
  if (target <= site.time) return;
  const Ticks delta = target - site.time;
  timing_.skip(delta);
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
  Site site{cpu_.reg(UC_ARM_REG_PC), timing_.now()};
  const Ticks since = timing_.now();
  const auto& scb = board_.scs();
  for (;;) {
    const bool woken = exceptions_.wakes() || (wfe_ && scb.send_event_on_pending() && board_.nvic().any_pending());
    if (woken) break;
    fast_.end_spin();
    if (ended_ || stop_requested_) return;
    const Ticks limit = limit_deadline();
    if (!advance_to_event(site, asleep_since_)) {
      fault(ExitCode::stall, "stall: the CPU sleeps with no device event pending to wake it", site);
      return;
    }
    // The run loop's own deadlines (input, also typed during the wait,
    // limits, signals) come first; the core sleeps on afterwards.
    if (timing_.now() >= std::min(input_deadline(), limit) || stop_requested_) return;
  }
  sleeping_ = false;
  event_register_ = false;
  if (const unsigned number = exceptions_.preempting(); number != 0) {
    take(number, site.pc);
  } else if (!wfe_ && since == timing_.now()) {
    masked_spin(site.pc);
  }
}

void Machine::masked_spin(std::uint32_t pc) {
  // Only `wfi; b wfi`: that loop reads and writes nothing.
  std::array<std::uint8_t, 4> code{};
  constexpr std::uint16_t wfi = 0xBF30, branch_back_to_wfi = 0xE7FD;
  if (pc < 2 || !cpu_.read_memory(pc - 2, code) || (code[0] | code[1] << 8) != wfi ||
      (code[2] | code[3] << 8) != branch_back_to_wfi) {
    fast_.end_spin();
    return;
  }
  const auto turn = fast_.spin(pc, timing_.now(), timing_.instructions(), exceptions_taken_);
  wait_instructions_ += turn.instructions;
  if (!fast_.enabled() || !breakpoints_.empty() || turn.period == 0) return;
  const Ticks horizon = std::min({board_.next_event(), limit_deadline(), input_deadline()});
  const std::uint64_t turns = FastForward::turns_before(timing_.now(), turn.period, horizon);
  if (turns == 0) return;
  timing_.add(turns * turn.period);
  timing_.count_skipped(turns * turn.instructions, 0, 0);
  wait_instructions_ += turns * turn.instructions;
  // The next turn is timed afresh from here.
  fast_.spin(pc, timing_.now(), timing_.instructions(), exceptions_taken_);
}

// ---------------------------------------------------------------------------
// SRAM, unmapped addresses, exceptions.

void Machine::on_sram_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  const auto a = static_cast<std::uint32_t>(address);
  if (a < m.lowest_write_) m.lowest_write_ = a;
  m.note_sram_access(a, true, size);
}

void Machine::on_sram_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.note_sram_access(static_cast<std::uint32_t>(address), false, size);
}

// Registers are in the engine's state during a memory callback: SP is the
// one of the mode running.
void Machine::note_sram_access(std::uint32_t address, bool write, int size) {
  if (address < initial_sp_ && address >= cpu_.reg(UC_ARM_REG_SP)) return;
  const auto site = timing_.locate(address, static_cast<unsigned>(size), write, options_.reference);
  if (const auto* block = timing_.current(); address < initial_sp_ && block != nullptr) {
    for (const auto& insn : block->instructions) {
      if (block->address + insn.offset == site.pc) {
        if (insn.memory.base == thumb::sp_register) return;
        break;
      }
    }
  }
  if (sram_outside_stack_.size() < sram_record_limit) sram_outside_stack_.push_back({site.time, site.pc, address, write});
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
      fault(ExitCode::bus_fault, what, timing_.now());
    } else {
      cpu_fault(ExitCode::bus_fault, what, Site{address, timing_.now()}, CpuFault{exception::bus_fault, cfsr::ibuserr});
    }
    return;
  }
  const auto site = timing_.locate(address, static_cast<unsigned>(size), write, options_.reference);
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
                Site{pc, timing_.time_at(pc)}, CpuFault{exception::hard_fault, 0, std::nullopt, hfsr::debugevt});
      break;
    case 22:
      cpu_fault(ExitCode::cpu_exception, "CPU exception: unaligned access (22)", Site{pc, timing_.time_at(pc)},
                CpuFault{exception::usage_fault, cfsr::unaligned});
      break;
    case 18:
      cpu_fault(ExitCode::cpu_exception, "CPU exception: invalid state (18)", Site{pc, timing_.time_at(pc)},
                CpuFault{exception::usage_fault, cfsr::invstate});
      break;
    default:
      fault(ExitCode::cpu_exception,
            "CPU exception: " + std::string(exception_name(number)) + " (" + std::to_string(number) +
                ") cannot be delivered",
            Site{pc, timing_.time_at(pc)});
      break;
  }
  cpu_.stop();
}

void Machine::check_divide(std::uint32_t address) {
  // Stopped at the division. The engine ends a block there, so mostly the
  // block that ran ends just before it; if it held the division, the rest
  // of it has not run.
  std::array<std::uint8_t, 4> code{};
  cpu_.read_memory(address, code);
  const auto division = thumb::decode_block(address, code);
  if (division.instructions.empty() || !division.instructions.front().divide) return;
  timing_.rewind_to(address);
  divide_checked_at_ = address;
  if (cpu_.reg(core_registers[division.instructions.front().divisor]) != 0) return;
  // One skipped by its IT block divides nothing. The engine stopped before
  // it, so xPSR holds the IT bits that it runs under.
  const auto xpsr = cpu_.reg(UC_ARM_REG_XPSR);
  if (!thumb::condition_passed(thumb::it_condition(xpsr), xpsr)) return;
  cpu_fault(ExitCode::cpu_exception, "divide by zero: UDIV/SDIV with CCR DIV_0_TRP set", Site{address, timing_.now()},
            CpuFault{exception::usage_fault, cfsr::divbyzero});
  fault_pc_ = address;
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
  const auto* block = timing_.current();
  if (ended_ || action_.kind != Action::Kind::none || block == nullptr) return;
  const auto& insns = block->instructions;
  for (std::size_t i = 0; i < insns.size(); ++i) {
    if (block->address + insns[i].offset != address) continue;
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
    timing_.rewind_to(address);
    cpu_fault(ExitCode::cpu_exception,
              "unaligned access: " + std::to_string(m.bytes) + "-byte " +
                  (m.kind == thumb::MemoryOperand::Kind::load ? "load from " : "store to ") + hex32(at) +
                  " with CCR UNALIGN_TRP set",
              Site{address, timing_.now()}, CpuFault{exception::usage_fault, cfsr::unaligned});
    if (action_.kind == Action::Kind::fault) resume_at_ = address;
    cpu_.stop();
    return;
  }
}

bool Machine::is_wfe_stop(std::uint32_t pc) const {
  // Unicorn ends a WFE with "invalid instruction" and PC after it; the
  // block that ran ends with it there.
  const auto* block = timing_.current();
  return block != nullptr && block->ends_with_wfe && pc == block->address + block->size;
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
    cpu_fault(ExitCode::undefined_instruction, std::string("undefined instruction ") + encoding, Site{pc, timing_.time_at(pc)},
              CpuFault{exception::usage_fault, cfsr::undefinstr});
    return;
  }
  const bool memory = error == UC_ERR_READ_UNMAPPED || error == UC_ERR_WRITE_UNMAPPED ||
                      error == UC_ERR_FETCH_UNMAPPED || error == UC_ERR_WRITE_PROT ||
                      error == UC_ERR_READ_PROT || error == UC_ERR_FETCH_PROT;
  fault(memory ? ExitCode::bus_fault : ExitCode::cpu_exception,
        std::string(memory ? "bus fault: " : "CPU exception: ") + uc_strerror(error), Site{pc, timing_.now()});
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
  if (fault_routing_.target(cpu) == 0) {
    fault(ExitCode::lockup, fault_routing_.lockup(what), site);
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
    fault(failure->code, failure->what, Site{return_address, timing_.now()});
    return;
  }
  timing_.add(ExceptionUnit::entry_clocks * timing_.cycle());
  ++exceptions_taken_;
  after_exception();
}

// An exception's entry or return: the core's flow broke (no branch's refill
// follows, no wait goes on, SP may have moved), and the event register is set.
void Machine::after_exception() {
  event_register_ = true;
  timing_.break_flow();
  fast_.end_wait();
  check_next_ = true;
}

void Machine::deliver_fault(const Action& action) {
  // Routed again: the priorities may have moved since the fault was raised.
  const unsigned target = fault_routing_.target(action.fault);
  if (target == 0) {
    fault(ExitCode::lockup, fault_routing_.lockup(action.what), Site{action.pc, timing_.now()});
    return;
  }
  fault_routing_.record(action.fault, target);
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
              Site{action.pc - 2, timing_.now()});
      }
      return;
    }
    case Kind::exception_return:
      if (const auto failure = exceptions_.leave(action.pc)) {
        fault(failure->code, failure->what, Site{cpu_.reg(UC_ARM_REG_PC), timing_.now()});
        return;
      }
      timing_.add(ExceptionUnit::return_clocks * timing_.cycle());
      after_exception();
      if (exceptions_.returned_to_thread() && board_.scs().sleep_on_exit()) {
        fall_asleep();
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
      fault(ExitCode::host_io, text, timing_.now());
    } else if (ended_->exit_code != ExitCode::host_io) {
      warn(text, timing_.now());
    }
  };
  // Bytes whose stop bit has ended by now are on the host's side, however the run ended.
  guarded([&] { wire_.deliver(timing_.now()); });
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
      vcd_->finish(timing_.now());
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
  if (error == UC_ERR_INSN_INVALID && is_wfe_stop(pc)) {
    timing_.end_block();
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

std::uint32_t Machine::lowest_stack_write() const {
  // The lowest byte below the initial SP that no longer holds the paint;
  // with watch_sram also one written with the paint's own value. (The hook
  // does not see the exception frames the core writes: the paint does.)
  if (initial_sp_ <= sram_base || initial_sp_ > sram_base + sram_size) return initial_sp_;
  std::vector<std::uint8_t> stack(initial_sp_ - sram_base);
  if (!cpu_.read_memory(sram_base, stack)) return initial_sp_;
  const auto painted = std::find_if(stack.begin(), stack.end(), [](std::uint8_t b) { return b != sram_paint; });
  const auto lowest = sram_base + static_cast<std::uint32_t>(painted - stack.begin());
  return options_.watch_sram ? std::min(lowest, lowest_write_) : lowest;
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
  return timing_.executed_code();
}

Stats Machine::stats() const {
  Stats s;
  s.lines = wire_.lines();
  s.bytes = wire_.bytes();
  s.instructions = timing_.instructions();
  s.wait_instructions = wait_instructions_;
  s.now = timing_.now();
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
    timing_.forget_code();  // the runs so far stay counted
    fast_.forget();
  }
  return true;
}

void Machine::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  if (m.stepping_) return;
  m.timing_.rewind_to(static_cast<std::uint32_t>(address));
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
  const auto instructions = timing_.instructions();
  const auto end = run_slice(1);
  stepping_ = false;
  update_gate_mask();
  // The block hook counted the whole block; one instruction ran.
  if (end != SliceEnd::fault && step_blocks_ > 1) {
    // It ended the block: its time and a taken branch's refill are counted.
    timing_.set_instructions(instructions + 1);
    timing_.break_flow();
  } else if (end != SliceEnd::fault && timing_.previous() != nullptr) {
    timing_.ran_first_only(cpu_.reg(UC_ARM_REG_PC));
    timing_.set_instructions(instructions + 1);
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
        fall_asleep();
        idle();
        break;
      case SliceEnd::stopped: break;
    }
  }
}

}  // namespace vboard
