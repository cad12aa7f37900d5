// The machine's side of the bus: each access placed at its instruction and
// time, the models' events run up to it, a pure poll's reads handed to its
// wait, the access recorded and judged; and SRAM watched, when asked.
#include <algorithm>
#include <array>
#include <cstdio>

#include "bit_band.h"
#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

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
  return read_device(timing_.locate(address, size, false, options_.reference), address, size);
}

// The plain access's path inlines the body; the bit-band alias calls it.
std::uint32_t Machine::device_read(Site site, std::uint32_t address, unsigned size) {
  return read_device(site, address, size);
}

void Machine::written(const Access& access, std::uint32_t address, unsigned size, const Site& site) {
  after_write(access, address, size, site);
}

[[gnu::always_inline]] inline std::uint32_t Machine::read_device(Site site, std::uint32_t address, unsigned size) {
  // Every model's events up to now first, so that the listeners hear of them in time order.
  if (site.time >= event_due_) fire_events(site.time);
  const Access access = board_.bus().read_unnamed(address, site.time, size);
  if (observers_.tracing()) record(access, address, size, false, site);
  if (access.result != Access::Result::ok && !check_access(access, address, size, false, site)) return 0;
  // A pure poll's read (fast_forward.h); an unknown register reads 0 for
  // good: polled, it waits like any other.
  std::uint32_t value = access.value;
  const std::uint32_t loop_start = timing_.current() != nullptr ? timing_.current()->poll_address : 0;
  const FastForward::Memo* memo = loop_start != 0 && site.pc == loop_start ? fast_.memo(loop_start) : nullptr;
  if (memo != nullptr) {
    bool looping = memo->loops(value);
    if (looping) {
      if (const auto read = poll_wait(site, address, size, access, *memo)) {
        value = *read;
        looping = false;
      }
      if (ended_) return 0;
    }
    // A value known to go round goes round; what any other does, the next block says.
    if (!looping) {
      fast_.end_wait();
      if (!memo->leaves(value)) {
        fast_.expect_turn(loop_start, value);
        check_next_ = true;
      }
    }
  } else {
    fast_.end_wait();
  }
  if (board_.input_exhausted()) {
    end(EndReason::input_exhausted);
    cpu_.stop();
  }
  // A read starts no frame and takes no input.
  events_moved();
  return value;
}

void Machine::io_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (ended_ || action_.kind != Action::Kind::none) return;
  const auto site = timing_.locate(address, size, true, options_.reference);
  if (site.time >= event_due_) fire_events(site.time);
  fast_.end_wait();
  after_write(board_.bus().write_unnamed(address, value, site.time, size), address, size, site);
}

[[gnu::always_inline]] inline void Machine::after_write(const Access& access, std::uint32_t address, unsigned size,
                                                        const Site& site) {
  if (observers_.tracing()) record(access, address, size, true, site);
  if (access.result != Access::Result::ok && !check_access(access, address, size, true, site)) return;
  if (address >= scs_base) {
    fpu_granted_ = board_.scs().fpu_access_granted();
    update_gate_mask();
    // The hook changes between slices, where no translated code runs.
    if (board_.scs().unaligned_traps() != unaligned_trap_hook_.has_value()) request_stop();
  }
  if (observers_.watches_pins()) {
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
  observers_.access(r);
}

bool Machine::check_access(const Access& unnamed, std::uint32_t address, unsigned size, bool write,
                           const Site& site) {
  if (unnamed.result == Access::Result::ok) return true;
  Access access = unnamed;
  board_.bus().name(access, address);
  auto verdict = bus_rules_.judge(access, address, size, write);
  verdict.text += bit_band::through(bit_band_alias_);
  switch (verdict.kind) {
    case BusVerdict::Kind::ok: return true;
    case BusVerdict::Kind::warning: warn(verdict.text + where(site.pc, site.time), site.time); return true;
    case BusVerdict::Kind::fault: break;
  }
  if (write && options_.on_fault == FaultPolicy::vector) {
    // The store retires; the run goes on to the next block, where it faults.
    imprecise_bus_fault(verdict.text, site);
    return false;
  }
  cpu_fault(verdict.code, verdict.text, site, CpuFault{exception::bus_fault, cfsr::preciserr, address});
  cpu_.stop();
  return false;
}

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
    const auto* insn = thumb::instruction_at(*block, site.pc);
    if (insn != nullptr && insn->memory.base == thumb::sp_register) return;
  }
  if (sram_outside_stack_.size() < sram_record_limit) sram_outside_stack_.push_back({site.time, site.pc, address, write});
}

}  // namespace vboard
