// Faults and exceptions: what the engine stops on (an invalid access, an
// exception number, an instruction it lacks), the traps the board adds
// (DIV_0_TRP, UNALIGN_TRP), and how each is reported, routed and taken.
#include <algorithm>
#include <array>
#include <cstdio>

#include "bit_band.h"
#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

bool Machine::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.invalid(type, static_cast<std::uint32_t>(address), size); });
  return false;
}

void Machine::invalid(uc_mem_type type, std::uint32_t address, int size) {
  const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  if (fetch) {
    fetch_fault(address);
    return;
  }
  const auto site = timing_.locate(address, static_cast<unsigned>(size), write, options_.reference);
  const std::string bytes = std::to_string(size) + "-byte ";
  const CpuFault bus_error{exception::bus_fault, cfsr::preciserr, address};
  if (type == UC_MEM_WRITE_PROT && address < flash_size) {
    cpu_fault(ExitCode::flash_write, "flash write: " + bytes + "write to " + hex32(address), site, bus_error);
  } else if (address - rom_base < rom_size) {
    cpu_fault(ExitCode::bus_fault,
              "ROM: " + bytes + (write ? "write to " : "read of ") + hex32(address) +
                  ": the on-chip ROM (its driver library) is not modelled",
              site, bus_error);
  } else if (write && address < sram_base && address >= sram_base - below_sram_guard) {
    fault(ExitCode::stack_overflow, "stack overflow: write to " + hex32(address) + " just below SRAM", site);
  } else if (write) {
    const std::string what = "bus fault: " + bytes + "write to unmapped address " +
                             hex32(bit_band::named_address(address)) + bit_band::through(address);
    if (options_.on_fault == FaultPolicy::stop) {
      fault(ExitCode::bus_fault, what, site);
      return;
    }
    // The write buffer took the store: an imprecise BusFault. The engine
    // cannot retire it, so it is taken at the next instruction (the rest of
    // the block does not run; a base writeback of the store is lost).
    cpu_fault(ExitCode::bus_fault, what + " (imprecise)", site,
              CpuFault{exception::bus_fault, cfsr::impreciserr});
    if (action_.kind == Action::Kind::fault) {
      std::array<std::uint8_t, 2> hw{};
      cpu_.read_memory(site.pc, hw);
      action_.pc = site.pc + (thumb::starts_32bit(static_cast<std::uint16_t>(hw[0] | hw[1] << 8)) ? 4 : 2);
    }
  } else {
    cpu_fault(ExitCode::bus_fault,
              "bus fault: " + bytes + "read of unmapped address " + hex32(bit_band::named_address(address)) +
                  bit_band::through(address),
              site,
              bus_error);
  }
}

// A store to a device that refused it retired on the core: the fault comes
// later, from the write buffer, with no address (BFARVALID clear). The next
// block hook takes it; with --on-fault stop the run ends at the store.
void Machine::imprecise_bus_fault(const std::string& what, const Site& site) {
  if (ended_ || action_.kind != Action::Kind::none || imprecise_) return;  // CFSR has room for one
  const CpuFault cpu{exception::bus_fault, cfsr::impreciserr};
  if (fault_routing_.target(cpu) == 0) {
    fault(ExitCode::lockup, fault_routing_.lockup(what), site);
    cpu_.stop();
    return;
  }
  const std::string text = what + " (imprecise), PC " + hex32(site.pc) + ", t=" + seconds(site.time) + " s: vectored";
  observers_.diagnostic({Diagnostic::Severity::fault, ExitCode::ok, site.time, text});
  imprecise_ = Action{Action::Kind::fault, site.pc, cpu, what};
  follow_up_next_block();
}

// BASEPRI holds only the implemented priority bits, and BASEPRI_MAX
// writes only a value that raises the priority; the engine keeps all 8 bits
// and compares them. Called at the first block after the MSR (the engine
// ends a block with it), before anything reads it, with BASEPRI before it.
void Machine::trim_basepri() {
  const std::uint32_t now = cpu_.reg(UC_ARM_REG_BASEPRI);
  const bool max = basepri_write_ == 18;
  basepri_write_ = 0;
  if (now == basepri_before_) return;  // unwritten, or BASEPRI_MAX's test failed: so it does on the core
  const std::uint32_t trimmed = now & Nvic::implemented_priority;
  const std::uint32_t value = max && trimmed == 0 ? basepri_before_ : trimmed;
  if (value != now) cpu_.set_reg(UC_ARM_REG_BASEPRI, value);
}

void Machine::keep_fpca_clear() {
  fpca_kept_clear_ = false;
  const auto control = cpu_.reg(UC_ARM_REG_CONTROL);
  if ((control & 4U) != 0) cpu_.set_reg(UC_ARM_REG_CONTROL, control & ~4U);
}

bool Machine::strict_transfers_watched(const thumb::Block& b) {
  if (strict_hook_all_) return true;
  bool watched = true;
  for (std::size_t i = static_cast<std::size_t>(b.first_strict_transfer); i < b.instructions.size(); ++i) {
    const auto& insn = b.instructions[i];
    const auto& m = insn.memory;
    if (!m.strict_alignment || m.base == thumb::sp_register || m.base == thumb::pc_register) continue;
    const std::uint32_t at = b.address + insn.offset;
    if (strict_sites_.contains(at)) continue;
    strict_sites_.insert(at);
    strict_sites_new_.push_back(at);
    watched = false;
  }
  if (!watched) strict_blocks_new_.emplace_back(b.address, b.address + b.size);
  return watched;
}

// Between slices: a hook on each new site, the blocks that hold them
// translated again with its call. A firmware with no such transfer (from
// a base other than SP or PC) has no hook; one with some pays a call on
// each of those instructions and none elsewhere.
void Machine::hook_strict_transfers() {
  if (strict_sites_.size() > strict_site_limit) {
    if (!strict_hook_all_) {
      strict_hook_all_ = cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_instruction_unaligned_trap), this);
      cpu_.drop_all_translations();
    }
  } else {
    for (const auto at : strict_sites_new_) {
      cpu_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&on_instruction_unaligned_trap), this, at, at);
    }
    for (const auto& [begin, end] : strict_blocks_new_) cpu_.drop_translations(begin, end);
  }
  strict_sites_new_.clear();
  strict_blocks_new_.clear();
}

void Machine::on_interrupt(uc_engine*, std::uint32_t number, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.interrupt(number); });
}

namespace {

// The default memory map's execute-never regions, where no code may be
// fetched whatever is there: the peripherals, external devices, the system.
std::string_view execute_never_region(std::uint32_t address) {
  if (address >= 0x4000'0000 && address < 0x6000'0000) return "the peripherals";
  if (address >= 0xA000'0000 && address < 0xE000'0000) return "external devices";
  if (address >= 0xE000'0000) return "the system region";
  return {};
}

}  // namespace

// An instruction fetch that cannot be made: from an execute-never region a
// MemManage fault (IACCVIOL, no MMFAR), from an address nothing answers a
// BusFault (IBUSERR); the stacked PC is the address itself.
void Machine::fetch_fault(std::uint32_t address) {
  if (const auto region = execute_never_region(address); !region.empty()) {
    cpu_fault(ExitCode::cpu_exception,
              "MemManage fault: instruction fetch from " + hex32(address) + ", in an execute-never region (" +
                  std::string(region) + ")",
              Site{address, timing_.now()}, CpuFault{exception::mem_manage, cfsr::iaccviol});
    return;
  }
  // The ROM answers no fetch either: its driver library is not modelled.
  const bool rom = address - rom_base < rom_size;
  const std::string what = rom ? "ROM: instruction fetch from " + hex32(address) +
                                     ": the on-chip ROM (its driver library) is not modelled"
                               : "bus fault: instruction fetch from unmapped address " + hex32(address);
  if (options_.on_fault == FaultPolicy::stop) {
    fault(ExitCode::bus_fault, what, timing_.now());
  } else {
    cpu_fault(ExitCode::bus_fault, what, Site{address, timing_.now()}, CpuFault{exception::bus_fault, cfsr::ibuserr});
  }
}

void Machine::interrupt(std::uint32_t number) {
  const auto pc = cpu_.reg(UC_ARM_REG_PC);
  switch (number) {
    case 2:  // SVC: PC is after it
      action_.kind = Action::Kind::svc;
      action_.pc = pc;
      cpu_.stop();
      return;
    case 3:  // a prefetch abort: a fetch the engine refused
      fetch_fault(pc);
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
  // Stopped at the division, or at an instruction ARMv7-M lacks. The engine
  // ends a block there, so mostly the block that ran ends just before it;
  // if it held the instruction, the rest of it has not run.
  std::array<std::uint8_t, 4> code{};
  cpu_.read_memory(address, code);
  const auto division = thumb::decode_block(address, code);
  if (division.instructions.empty()) return;
  const auto& insn = division.instructions.front();
  if (!insn.divide && insn.armv7m) return;
  timing_.rewind_to(address);
  divide_checked_at_ = address;
  if (!insn.armv7m) {
    // A breakpoint there comes first; a step from it faults (block()).
    if (breakpoints_.contains(address)) {
      at_breakpoint_ = true;
    } else {
      undefined_instruction(address, insn, timing_.now());
    }
    return;
  }
  if (cpu_.reg(core_registers[division.instructions.front().divisor]) != 0) return;
  // One skipped by its IT block divides nothing. The engine stopped before
  // it, so xPSR holds the IT bits that it runs under.
  const auto xpsr = cpu_.reg(UC_ARM_REG_XPSR);
  if (!thumb::condition_passed(thumb::it_condition(xpsr), xpsr)) return;
  cpu_fault(ExitCode::cpu_exception, "divide by zero: UDIV/SDIV with CCR DIV_0_TRP set", Site{address, timing_.now()},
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
  const auto* block = timing_.current();
  if (ended_ || action_.kind != Action::Kind::none || block == nullptr) return;
  const auto* insn = thumb::instruction_at(*block, address);
  if (insn == nullptr) return;
  const auto& m = insn->memory;
  // The trap covers single halfword and word transfers; the core faults
  // unaligned multiple, doubleword, exclusive and floating-point ones trap or not.
  const bool strict = m.strict_alignment;
  if (m.kind == thumb::MemoryOperand::Kind::none) return;
  if (!strict && (!board_.scs().unaligned_traps() || m.words != 1 || (m.bytes != 2 && m.bytes != 4) ||
                  insn->floating_point)) {
    return;
  }
  // One skipped by its IT block accesses nothing. The decoder knows an IT
  // in the same block; the engine starts a block inside one only where it
  // was stopped there, and clears xPSR's IT bits in the translated code.
  if (insn->condition != thumb::always_condition &&
      !thumb::condition_passed(insn->condition, cpu_.reg(UC_ARM_REG_XPSR))) {
    return;
  }
  const std::uint32_t base = m.base == thumb::pc_register ? 0 : cpu_.reg(core_registers[m.base]);
  const std::uint32_t index = m.index == thumb::no_register ? 0 : cpu_.reg(core_registers[m.index]);
  const std::uint32_t at = thumb::reach(m, address, base, index).begin;
  if (at % m.bytes == 0) return;
  timing_.rewind_to(address);
  const unsigned reached = m.words == 1 ? m.bytes : 4U * m.words;
  cpu_fault(ExitCode::cpu_exception,
            "unaligned access: " + std::to_string(reached) + "-byte " +
                (m.kind == thumb::MemoryOperand::Kind::load ? "load from " : "store to ") + hex32(at) +
                (strict ? " by a multiple, doubleword, exclusive or floating-point transfer"
                        : " with CCR UNALIGN_TRP set"),
            Site{address, timing_.now()}, CpuFault{exception::usage_fault, cfsr::unaligned});
  if (action_.kind == Action::Kind::fault) resume_at_ = address;
  cpu_.stop();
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

void Machine::fault(ExitCode code, const std::string& what, const Site& site) {
  if (ended_) return;
  fault(code, what + ", PC " + hex32(site.pc), site.time);
  fault_pc_ = site.pc;
}

void Machine::fault(ExitCode code, const std::string& what, Ticks time) {
  if (ended_) return;  // the first fault ends the run; what follows is its echo
  ended_ = RunResult{code, EndReason::fault};
  request_stop();
  observers_.diagnostic({Diagnostic::Severity::fault, code, time, what + ", t=" + seconds(time) + " s"});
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
  observers_.diagnostic({Diagnostic::Severity::fault, ExitCode::ok, site.time, text});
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
  if (fp_state_watched() != fp_gate_watching_) update_gate_mask();  // FPCCR.LSPACT changed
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
      if (exceptions_.tail_chain(action.pc) != 0) {
        timing_.add(ExceptionUnit::tail_chain_clocks * timing_.cycle());
        ++exceptions_taken_;
        after_exception();
        return;
      }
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
  observers_.diagnostic({Diagnostic::Severity::warning, ExitCode::ok, time, std::move(text)});
}

void Machine::end(EndReason reason) {
  if (ended_) return;
  ended_ = RunResult{ExitCode::ok, reason};
  request_stop();
}

}  // namespace vboard
