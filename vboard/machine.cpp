#include "machine.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "board_dump.h"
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
// Receive pacing before UART0 has a frame format: 8N1 at 9600 baud.
constexpr Ticks nominal_frame_ticks = 10 * ticks_per_second / 9600;
constexpr std::size_t sram_record_limit = 10'000;
constexpr std::uint32_t pf1 = 1;
constexpr std::uint32_t xpsr_thumb = 1U << 24;

constexpr std::array<int, 16> core_registers{
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string seconds(Ticks time) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(time / ticks_per_second),
                static_cast<unsigned long long>(time % ticks_per_second / ticks_per_nanosecond));
  return text;
}

std::string where(std::uint32_t pc, Ticks time) { return ", PC " + hex32(pc) + ", t=" + seconds(time) + " s"; }

std::string access_name(std::string_view device, std::string_view name, std::uint32_t address) {
  std::string text(device);
  text += ' ';
  text += name.empty() ? "register" : name;
  return text + " (" + hex32(address) + ")";
}

std::string_view verb(bool write) { return write ? "written" : "read"; }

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
  load(image);
  flash_blocks_.assign(flash_end_ / 2 + 1, nullptr);
  block_runs_.assign(flash_blocks_.size(), {});

  const std::uint64_t sram_last = sram_base + sram_size - 1;
  cpu_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this);
  cpu_.add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_sram_write), this, sram_base, sram_last);
  cpu_.add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_sram_read), this, stack_top, sram_last);
  cpu_.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&on_invalid), this);
  cpu_.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this);
  wire_board();

  if (!options_.rx.empty()) {
    rx_queue_.assign(options_.rx.begin(), options_.rx.end());
    rx_next_ = options_.rx_start;
  }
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
  cpu_.set_reg(UC_ARM_REG_PC, *reset & ~1U);
}

void Machine::wire_board() {
  board_.uart0().on_transmit = [this](std::uint8_t byte, Ticks start, Ticks end) { transmitted(byte, start, end); };
  board_.port_f().on_output_change = [this](unsigned pin, bool level, Ticks time) {
    if (pin != pf1) return;
    pf1_changes_.push_back({time, level});
  };
  board_.adc0().on_result_read = [this](std::uint16_t count, Ticks time) {
    if (vcd_) vcd_->count(time, count);
  };
}

// ---------------------------------------------------------------------------
// Blocks: time, the stack pointer, the FPU gate.

void Machine::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  auto& machine = *static_cast<Machine*>(user);
  machine.guarded([&] { machine.block(static_cast<std::uint32_t>(address), size); });
}

const thumb::Block& Machine::decoded(std::uint32_t address, std::uint32_t size) {
  const thumb::Block** slot = nullptr;
  if (address / 2 < flash_blocks_.size()) {
    slot = &flash_blocks_[address / 2];
    if (*slot != nullptr && (*slot)->size == size) return **slot;
  }
  const auto [it, inserted] = blocks_.try_emplace((std::uint64_t{address} << 32) | size);
  if (inserted) {
    std::vector<std::uint8_t> code(size);
    cpu_.read_memory(address, code);
    it->second = thumb::decode_block(address, code);
  }
  if (slot != nullptr) *slot = &it->second;
  return it->second;
}

void Machine::block(std::uint32_t address, std::uint32_t size) {
  // Stopping here, before the block runs, leaves PC at its start: the one
  // place a slice can end and resume exactly (a stop from a memory callback
  // would resume at the start of the block and run its accesses twice).
  if (next_time_ >= deadline_ && !stepping_) {
    stopped_by_hook_ = true;
    stopped_at_ = address;
    cpu_.stop();
    return;
  }
  const auto& b = decoded(address, size);
  if (check_sp_) {
    const auto sp = cpu_.reg(UC_ARM_REG_SP);
    if (sp < sram_base) {
      fault(ExitCode::stack_overflow, "stack overflow: SP " + hex32(sp) + " is below SRAM (" + hex32(sram_base) + ")",
            Site{address, next_time_});
      cpu_.stop();
      return;
    }
  }
  check_sp_ = b.may_move_sp;
  // The FPU gate: Unicorn runs FP instructions whatever CPACR says, so each
  // block is checked until access is granted; after that the test is one flag.
  if (!fpu_granted_ && b.first_floating_point >= 0) {
    const auto index = static_cast<std::size_t>(b.first_floating_point);
    const auto& insn = b.instructions[index];
    char encoding[16];
    std::snprintf(encoding, sizeof encoding, insn.length == 4 ? "0x%08x" : "0x%04x", insn.encoding);
    fault(ExitCode::fpu_disabled,
          std::string("FPU disabled: floating-point instruction ") + encoding + " before CPACR grants CP10/CP11 access",
          Site{address + insn.offset, next_time_ + index * cycle_});
    fault_pc_.reset();  // the block has not run: PC stays at its start
    cpu_.stop();
    return;
  }
  const auto count = b.instructions.size();
  current_ = &b;
  cursor_ = 0;
  block_counted_as_wait_ = false;
  block_time_ = next_time_;
  next_time_ += count * cycle_;
  instructions_ += count;
  if (address / 2 < block_runs_.size()) {
    auto& runs = block_runs_[address / 2];
    ++runs.runs;
    runs.end = std::max(runs.end, address + size);
  }
}

Ticks Machine::time_at(std::uint32_t pc) const {
  if (current_ == nullptr) return next_time_;
  for (std::size_t i = 0; i < current_->instructions.size(); ++i) {
    if (current_->address + current_->instructions[i].offset == pc) return block_time_ + i * cycle_;
  }
  return next_time_;
}

// ---------------------------------------------------------------------------
// Which instruction made an access, and when.

Machine::Site Machine::locate(std::uint32_t address, unsigned size, bool write) {
  if (current_ == nullptr) return {cpu_.reg(UC_ARM_REG_PC), next_time_};
  const auto& insns = current_->instructions;
  const auto want = write ? Kind::store : Kind::load;
  // Mostly one register-based transfer of the kind is left in the block:
  // that is it, and no register need be read.
  std::size_t only = insns.size();
  unsigned candidates = 0;
  for (std::size_t i = cursor_; i < insns.size() && candidates < 2; ++i) {
    const auto& m = insns[i].memory;
    if (m.kind != want || m.base == thumb::pc_register) continue;
    ++candidates;
    only = i;
  }
  if (candidates == 1 && insns[only].memory.words == 1) {
    cursor_ = only + 1;
    return {current_->address + insns[only].offset, block_time_ + only * cycle_};
  }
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
      return {pc, block_time_ + i * cycle_};
    }
  }
  if (first < insns.size()) {
    cursor_ = first + 1;
    return {current_->address + insns[first].offset, block_time_ + first * cycle_};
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
  if (ended_) return 0;
  auto site = locate(address, size, false);
  // Every model's events up to now first, so that the listeners hear of them in time order.
  board_.advance(site.time);
  const bool repeat = poll_.valid && poll_.address == address && site.time - poll_.time <= poll_window_clocks * cycle_;
  if (repeat && !block_counted_as_wait_ && current_ != nullptr) {
    wait_instructions_ += current_->instructions.size();
    block_counted_as_wait_ = true;
  }
  if (repeat && poll_.repeats >= 1) {
    // The third read of a polling loop: nothing but an event can change
    // what it reads, so time goes straight there, here in the callback.
    // (Stopping the slice from here would not do: Unicorn 2.0.1 leaves PC
    // at the block's start and would run the block's accesses again.)
    const auto* model = board_.bus().device_at(address);
    wait_for_event(site, address, model != nullptr ? model->name() : std::string_view(),
                   model != nullptr ? model->register_name(address & 0xFFCU) : std::string_view());
    if (ended_) return 0;
  }
  const Access access = board_.bus().read(address, site.time, size);
  record(access, address, size, false, site);
  if (!check_access(access, address, size, false, site)) return 0;
  if (repeat && poll_.value == access.value) {
    ++poll_.repeats;
    poll_.time = site.time;
  } else {
    poll_ = Poll{address, access.value, site.time, site.time, 0, true};
  }
  if (board_.adc0().input_exhausted()) {
    end(EndReason::input_exhausted);
    cpu_.stop();
  }
  update_deadline();
  return access.value;
}

void Machine::io_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (ended_) return;
  const auto site = locate(address, size, true);
  board_.advance(site.time);
  poll_.valid = false;
  const Access access = board_.bus().write(address, value, site.time, size);
  record(access, address, size, true, site);
  if (!check_access(access, address, size, true, site)) return;
  if (address >= scs_base) fpu_granted_ = board_.scs().fpu_access_granted();
  if (access.device.starts_with("GPIO")) watch_pins(site.time);  // only a port changes what its pins show
  update_deadline();
}

void Machine::record(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site) {
  if (!options_.record_accesses && !options_.on_access) return;
  const AccessRecord r{site.time,   site.pc, address,        access.value, size,
                       write,       access.result, access.device, access.register_name};
  if (options_.record_accesses) accesses_.push_back(r);
  if (options_.on_access) options_.on_access(r);
}

bool Machine::check_access(const Access& access, std::uint32_t address, unsigned size, bool write,
                           const Site& site) {
  using Result = Access::Result;
  switch (access.result) {
    case Result::ok: return true;
    case Result::unknown_register: {
      const std::uint64_t key = (std::uint64_t{address} << 8) | (std::uint64_t{size} << 1) | (write ? 1U : 0U);
      if (unknown_warned_.insert(key).second) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%03x", address & 0xFFFU);
        std::string what = std::string(access.device) + " ";
        what += access.register_name.empty() || (size == 4 && address % 4 == 0)
                    ? std::string(offset)
                    : std::to_string(size) + "-byte access to " + std::string(access.register_name);
        warn("unknown register: " + what + " (" + hex32(address) + ") " + std::string(verb(write)) +
                 (write ? ": ignored" : ": reads 0") + where(site.pc, site.time),
             site.time);
      }
      return true;
    }
    case Result::no_device:
      fault(ExitCode::bus_fault,
            "bus fault: no device at " + hex32(address) + " (" + std::string(write ? "write" : "read") + ")", site);
      break;
    case Result::clock_off:
    case Result::clock_settling: {
      const bool off = access.result == Result::clock_off;
      fault(off ? ExitCode::clock_off : ExitCode::clock_settling,
            std::string(off ? "clock off: " : "clock settling: ") +
                access_name(access.device, access.register_name, address) + " " + std::string(verb(write)) +
                (off ? " while its clock is disabled" : " less than 3 system clocks after its clock was enabled"),
            site);
      break;
    }
  }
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

void Machine::wait_for_event(Site& site, std::uint32_t address, std::string_view device, std::string_view name) {
  if (advance_to_event(site, poll_.since)) return;
  fault(ExitCode::stall,
        "stall: polling " + access_name(device, name, address) +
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
  board_.advance(target);
  deliver(target);
  pace(target);
  if (options_.interrupt != nullptr && options_.interrupt->load(std::memory_order_relaxed)) request_stop();
}

void Machine::idle() {
  // WFI, or emulation that returned by itself: asleep until the next event.
  Site site{cpu_.reg(UC_ARM_REG_PC), next_time_};
  if (advance_to_event(site, site.time)) return;
  fault(ExitCode::stall, "stall: the CPU sleeps with no device event pending to wake it", site);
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
    fault(ExitCode::bus_fault, "bus fault: instruction fetch from unmapped address " + hex32(address), next_time_);
    return;
  }
  const auto site = locate(address, static_cast<unsigned>(size), write);
  const std::string bytes = std::to_string(size) + "-byte ";
  if (type == UC_MEM_WRITE_PROT && address < flash_size) {
    fault(ExitCode::flash_write, "flash write: " + bytes + "write to " + hex32(address), site);
  } else if (write && address < sram_base && address >= sram_base - below_sram_guard) {
    fault(ExitCode::stack_overflow, "stack overflow: write to " + hex32(address) + " just below SRAM", site);
  } else {
    fault(ExitCode::bus_fault,
          "bus fault: " + bytes + (write ? "write to" : "read of") + " unmapped address " + hex32(address), site);
  }
}

void Machine::on_interrupt(uc_engine*, std::uint32_t number, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] { m.interrupt(number); });
}

void Machine::interrupt(std::uint32_t number) {
  auto pc = cpu_.reg(UC_ARM_REG_PC);
  if (number == 2) pc -= 2;  // SVC leaves PC after itself
  fault(ExitCode::cpu_exception,
        "CPU exception: " + std::string(exception_name(number)) + " (" + std::to_string(number) +
            ") cannot be delivered: the board has no NVIC",
        Site{pc, time_at(pc)});
  cpu_.stop();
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
    fault(ExitCode::undefined_instruction, std::string("undefined instruction ") + encoding, Site{pc, time_at(pc)});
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
  in_flight_.push_back({byte, end});
  const auto& uart = board_.uart0();
  // Frames also start as time advances outside any access, where nothing else
  // guards the VCD's writes.
  if (vcd_) guarded([&] { vcd_->uart_frame(start, byte, uart.bit_ticks(), uart.data_bits(), uart.stop_bits()); });
  // A listener hears each byte on time only if a slice ends there: see update_deadline().
  if (byte == '\r') {
    ++lines_queued_;
    if (limits_.lines && lines_queued_ == *limits_.lines) line_limit_end_ = end;
  }
}

void Machine::deliver(Ticks now) {
  while (!in_flight_.empty() && in_flight_.front().time <= now) {
    const auto byte = in_flight_.front();
    in_flight_.pop_front();
    ++bytes_;
    if (byte.value == '\r') ++lines_;
    if (options_.record_serial) serial_.push_back(byte);
    if (options_.serial != nullptr) options_.serial->send(byte.value);
    if (options_.on_serial) options_.on_serial(byte);
  }
}

void Machine::watch_pins(Ticks now) {
  if (!pin_watch_) return;
  pin_watch_->update(board_, [&](std::size_t index, PinId pin, PinLevel level) {
    if (vcd_) guarded([&] { vcd_->pin(index, level, now); });  // also between slices, where nothing else guards it
    if (options_.on_pin) options_.on_pin(pin, level, now);
  });
}

Ticks Machine::frame_ticks() const {
  const auto& uart = board_.uart0();
  return uart.bit_ticks() > 0 ? static_cast<Ticks>(uart.bit_ticks() * uart.frame_bits()) : nominal_frame_ticks;
}

void Machine::poll_serial_input() {
  if (options_.serial == nullptr) return;
  std::array<std::uint8_t, 256> typed{};
  const auto n = options_.serial->receive(typed);
  if (n == 0) return;
  if (rx_queue_.empty()) rx_next_ = std::max(next_time_, rx_earliest_);
  rx_queue_.insert(rx_queue_.end(), typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---------------------------------------------------------------------------
// Slices and services.

Ticks Machine::limit_deadline() const {
  return std::min({limits_.time.value_or(never), line_limit_end_, pause_at_});
}

Ticks Machine::input_deadline() const { return rx_queue_.empty() ? never : rx_next_; }

void Machine::update_deadline() {
  if (stop_requested_) {
    deadline_ = 0;
    return;
  }
  // Device events need no stop of their own: every access first advances
  // the whole board to its time, so the firmware sees the same state either
  // way and the bytes keep their times. Only with the wall clock to keep do
  // they end a slice, so that each byte leaves on time.
  const Ticks device = options_.realtime ? board_.next_event() : never;
  // A listener of the wire hears each byte as its stop bit ends, not a slice later.
  const Ticks wire = options_.on_serial && !in_flight_.empty() ? in_flight_.front().time : never;
  deadline_ = std::min({device, wire, input_deadline(), limit_deadline(), quantum_end_});
}

void Machine::set_limits(const Limits& limits) {
  limits_ = limits;
  line_limit_end_ = never;
  if (!limits_.lines) return;
  if (*limits_.lines <= lines_) {
    line_limit_end_ = next_time_;
    return;
  }
  // The limit's CR may be on the wire already.
  std::uint64_t lines = lines_;
  for (const auto& byte : in_flight_) {
    if (byte.value == '\r' && ++lines == *limits_.lines) line_limit_end_ = byte.time;
  }
}

void Machine::service() {
  const Ticks now = next_time_;
  board_.advance(now);
  deliver(now);
  watch_pins(now);  // pins driven from outside between runs
  poll_serial_input();
  if (!rx_queue_.empty() && rx_next_ <= now) {
    board_.uart0().receive(rx_queue_.front(), now);
    rx_queue_.pop_front();
    rx_earliest_ = now + frame_ticks();
    rx_next_ = rx_queue_.empty() ? never : rx_earliest_;
  }
  if (options_.serial != nullptr && !options_.serial->failure().empty()) {
    fault(ExitCode::host_io, "host I/O error: " + options_.serial->failure(), now);
  } else if (board_.adc0().input_exhausted()) {
    end(EndReason::input_exhausted);
  } else if (limits_.lines && lines_ >= *limits_.lines) {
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
  pace(now);
  if (options_.realtime && options_.serial != nullptr) options_.serial->flush();
}

void Machine::pace(Ticks now) {
  if (!options_.realtime) return;
  using namespace std::chrono;
  const auto wall = steady_clock::now();
  const auto behind = [&](Ticks t) { return nanoseconds((t - virtual_origin_) / ticks_per_nanosecond); };
  if (!wall_origin_ || wall - (*wall_origin_ + behind(now)) > milliseconds(500)) {
    // First call, or the host fell behind: pace from here rather than rush to catch up.
    wall_origin_ = wall;
    virtual_origin_ = now;
    return;
  }
  const auto target = *wall_origin_ + behind(now);
  if (options_.serial != nullptr) options_.serial->flush();
  for (;;) {
    const auto left = target - steady_clock::now();
    if (left <= nanoseconds(0)) break;
    if (options_.interrupt != nullptr && options_.interrupt->load()) break;
    const auto ns = duration_cast<nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int fd = options_.serial != nullptr ? options_.serial->input_fd() : -1;
    pollfd input{fd, POLLIN, 0};
    ::ppoll(fd >= 0 ? &input : nullptr, fd >= 0 ? 1 : 0, &timeout, nullptr);
    poll_serial_input();
  }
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
  quantum_end_ = next_time_ + quantum_;
  update_deadline();
  const uc_err error = cpu_.start(cpu_.reg(UC_ARM_REG_PC), count);
  current_ = nullptr;
  if (ended_ && ended_->reason == EndReason::fault) {
    // The faulting instruction, for a debugger that looks (Unicorn leaves the block's start).
    if (fault_pc_) cpu_.set_reg(UC_ARM_REG_PC, *fault_pc_);
    return SliceEnd::fault;
  }
  if (error != UC_ERR_OK) {
    after_error(error);
    return SliceEnd::fault;
  }
  // Once a code hook has been added (a breakpoint, a step's count), Unicorn
  // 2.0 reports some other PC after a stop from the block hook.
  if (stopped_by_hook_) cpu_.set_reg(UC_ARM_REG_PC, stopped_at_);
  if (at_breakpoint_) return SliceEnd::breakpoint;
  if (stopped_by_hook_ || stop_requested_ || ended_ || count != 0) return SliceEnd::stopped;
  return SliceEnd::idle;
}

RunResult Machine::run(const Limits& limits) {
  set_limits(limits);
  while (!ended_) {
    service();
    if (ended_) break;
    switch (run_slice()) {
      case SliceEnd::breakpoint: step(); break;  // no debugger here: step over it
      case SliceEnd::idle: idle(); break;
      case SliceEnd::stopped:
      case SliceEnd::fault: break;
    }
  }
  finish();
  return *ended_;
}

std::optional<RunResult> Machine::run_until(Ticks until) {
  pause_at_ = until;
  paused_ = false;
  update_deadline();
  while (!ended_ && !paused_) {
    service();
    if (ended_ || paused_) break;
    switch (run_slice()) {
      case SliceEnd::breakpoint: step(); break;  // no debugger here: step over it
      case SliceEnd::idle: idle(); break;
      case SliceEnd::stopped:
      case SliceEnd::fault: break;
    }
  }
  pause_at_ = never;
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
  for (std::size_t i = 0; i < block_runs_.size(); ++i) {
    const auto& runs = block_runs_[i];
    if (runs.runs > 0) code.push_back({static_cast<std::uint32_t>(2 * i), runs.end, runs.runs});
  }
  return code;
}

Stats Machine::stats() const {
  Stats s;
  s.lines = lines_;
  s.bytes = bytes_;
  s.instructions = instructions_;
  s.wait_instructions = wait_instructions_;
  s.now = next_time_;
  s.stack_bytes = lowest_write_ < stack_top ? stack_top - lowest_write_ : 0;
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
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), nullptr);
  }
  return true;
}

void Machine::on_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& m = *static_cast<Machine*>(user);
  if (m.stepping_) return;
  // The block was counted whole as it began; the rest of it has not run.
  const auto at = m.time_at(static_cast<std::uint32_t>(address));
  m.instructions_ -= (m.next_time_ - at) / m.cycle_;
  m.next_time_ = at;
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
  const auto instructions = instructions_;
  const auto end = run_slice(1);
  stepping_ = false;
  // The block hook counted the whole block; one instruction ran.
  if (end != SliceEnd::fault) {
    next_time_ = block_time_ + cycle_;
    instructions_ = instructions + 1;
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
    switch (run_slice()) {
      case SliceEnd::breakpoint: return Halt::breakpoint;
      case SliceEnd::fault: return Halt::fault;
      case SliceEnd::idle: idle(); break;
      case SliceEnd::stopped: break;
    }
  }
}

}  // namespace vboard
