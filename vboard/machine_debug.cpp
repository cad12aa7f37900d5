// The debugger's control: registers and memory as GDB sees them,
// breakpoints, single steps and resuming.
#include <algorithm>
#include <array>
#include <cstdio>

#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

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

namespace {

bool device_words(std::uint32_t address, std::size_t size) {
  return size > 0 && address % 4 == 0 && size % 4 == 0 &&
         (in_range(address, size, peripheral_base, peripheral_size) || in_range(address, size, ppb_base, ppb_size));
}

bool reached(const Access& access) {
  return access.result == Access::Result::ok || access.result == Access::Result::unknown_register;
}

}  // namespace

bool Machine::read_device(std::uint32_t address, std::span<std::uint8_t> out) {
  if (!device_words(address, out.size())) return false;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    const auto access = board_.bus().read(address + static_cast<std::uint32_t>(i), now());
    if (!reached(access)) return false;
    for (unsigned b = 0; b < 4; ++b) out[i + b] = static_cast<std::uint8_t>(access.value >> (8 * b));
  }
  return true;
}

bool Machine::write_device(std::uint32_t address, std::span<const std::uint8_t> data) {
  if (!device_words(address, data.size())) return false;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const std::uint32_t value = std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
                                std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24;
    if (!reached(board_.bus().write(address + static_cast<std::uint32_t>(i), value, now()))) return false;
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

// A loop with a breakpoint in it must stop there on the turn stepping would.
bool Machine::breakpoint_in(std::uint32_t begin, std::uint32_t end) const {
  const auto it = breakpoints_.lower_bound(begin);
  return it != breakpoints_.end() && it->first < end;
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
