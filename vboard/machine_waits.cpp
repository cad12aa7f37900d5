// Waits, the fast-forward's half in the machine (its rules: fast_forward.h):
// a pure poll going round, a core asleep in WFI/WFE, a masked spin; and
// when a wait that nothing can end is a stall.
#include <algorithm>
#include <array>
#include <cstdio>

#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

// nullopt: the loop's load gets `access`'s value, and the wait goes on in
// the loop. Else, when the turns up to the one that meets an event could
// be run here, the value it gets, which leaves the loop (or anything, once
// the run has ended).
std::optional<std::uint32_t> Machine::poll_wait(Site& site, std::uint32_t address, unsigned size, Access access,
                                                const FastForward::Memo& memo) {
  const thumb::Block& loop = *timing_.current();
  const auto first = static_cast<std::size_t>(loop.poll_start);
  const std::uint64_t turn_instructions = loop.instructions.size() - first;
  // A turn: the rest of the loop after the load, then the taken branch's refill.
  const Ticks period = (loop.clocks - loop.instructions[first].start_clock) * timing_.cycle() +
                       timing_.taken_refill(loop, loop.poll_address);
  const bool may_skip = fast_.enabled() && !stepping_ && !options_.watch_sram &&
                        !breakpoint_in(loop.poll_address, loop.address + loop.size);
  // Typed input can come at any time: the port is looked at between stretches.
  const bool typed = typed_input();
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
      return std::nullopt;
    }
    const Ticks deadline = std::min({deadline_, limit_deadline(), input_deadline(), stall_at,
                                     typed ? site.time + typed_look_interval : never});
    // The turns whose reads come before the next event and the deadline
    // read this value again: skipped. The one after them meets the event.
    const std::uint64_t turns = FastForward::turns_before(site.time, period, std::min(event, deadline));
    if (turns != 0) {
      if (observers_.tracing()) {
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
        return std::nullopt;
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
    if (event == never || next >= deadline) return std::nullopt;
    fire_events(next);
    if ((board_.nvic().attention() && exceptions_.preempting() != 0) || stop_requested_ || next >= deadline_) {
      return std::nullopt;
    }
    timing_.skip(period);
    site.time = next;
    timing_.count_skipped(turn_instructions, loop.poll_address, 1);
    access = board_.bus().read_unnamed(address, site.time, size);
    if (observers_.tracing()) record(access, address, size, false, site);
    if (access.result != Access::Result::ok && !check_access(access, address, size, false, site)) return 0;
    if (!memo.loops(access.value)) return access.value;
  }
}

bool Machine::advance_to_event(Site& site, Ticks waiting_since) {
  Ticks until = std::min(board_.next_event(), input_deadline());
  const Ticks limit = std::min(limit_deadline(), longest_run);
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

bool Machine::typed_input() const { return interactive_serial_ && options_.serial->input_fd() >= 0; }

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
    const Ticks limit = std::min(limit_deadline(), longest_run);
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
  if (!fast_.enabled() || breakpoint_in(pc - 2, pc + 2) || turn.period == 0) return;
  const Ticks horizon = std::min({board_.next_event(), limit_deadline(), input_deadline(), longest_run});
  const std::uint64_t turns = FastForward::turns_before(timing_.now(), turn.period, horizon);
  if (turns == 0) return;
  timing_.add(turns * turn.period);
  timing_.count_skipped(turns * turn.instructions, 0, 0);
  wait_instructions_ += turns * turn.instructions;
  // The next turn is timed afresh from here.
  fast_.spin(pc, timing_.now(), timing_.instructions(), exceptions_taken_);
}

}  // namespace vboard
