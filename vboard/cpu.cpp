#include "cpu.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vboard {

namespace {

// Thumb alone, without UC_MODE_MCLASS: Unicorn 2.0.1's cpu_arm_init (in
// qemu/target/arm/cpu.c) replaces the model with the Cortex-M33 whenever
// the mode has UC_MODE_MCLASS, whatever uc_ctl_set_cpu_model asked for;
// without it the model asked for is the one built. The Cortex-M4 model is
// M-profile by itself (ARMv7E-M, FPv4-SP): no ARMv8-M instructions, no
// Security Extension, no CONTROL.SFPA.
constexpr uc_mode engine_mode = UC_MODE_THUMB;

// Registers whose write can move the core between thread and handler mode
// or change its privilege: IPSR (in any xPSR view that holds it) and CONTROL.
bool changes_mode(int id) {
  switch (id) {
    case UC_ARM_REG_XPSR:
    case UC_ARM_REG_XPSR_NZCVQ:
    case UC_ARM_REG_XPSR_G:
    case UC_ARM_REG_XPSR_NZCVQG:
    case UC_ARM_REG_IPSR:
    case UC_ARM_REG_IAPSR:
    case UC_ARM_REG_IAPSR_NZCVQ:
    case UC_ARM_REG_IAPSR_G:
    case UC_ARM_REG_IAPSR_NZCVQG:
    case UC_ARM_REG_IEPSR:
    case UC_ARM_REG_CONTROL:
      return true;
    default:
      return false;
  }
}

// `what` stays a literal until it is needed: the register calls pass here
// at every exception entry and return.
void check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) [[unlikely]] throw CpuError(what, error);
}

// What to ask uc_ctl_set_page_size for to get Cpu::page_size: Unicorn 2.0.1
// counts one bit too many and gives twice the size asked for. Found once, on
// an engine of its own; nullopt if neither request gives it.
std::optional<std::uint32_t> page_size_request() {
  constexpr std::uint32_t wanted = Cpu::page_size;
  const auto given = [](std::uint32_t request) -> std::uint32_t {
    uc_engine* probe = nullptr;
    if (uc_open(UC_ARCH_ARM, engine_mode, &probe) != UC_ERR_OK) return 0;
    std::uint32_t size = 0;
    if (uc_ctl_set_page_size(probe, request) != UC_ERR_OK || uc_ctl_get_page_size(probe, &size) != UC_ERR_OK) size = 0;
    uc_close(probe);
    return size;
  };
  static const std::optional<std::uint32_t> request = [&given]() -> std::optional<std::uint32_t> {
    if (given(wanted) == wanted) return wanted;
    if (given(wanted / 2) == wanted) return wanted / 2;
    return std::nullopt;
  }();
  return request;
}

}  // namespace

CpuError::CpuError(const std::string& what, uc_err error)
    : std::runtime_error(what + ": " + uc_strerror(error)), error_(error) {}

Cpu::Cpu() {
  check(uc_open(UC_ARCH_ARM, engine_mode, &uc_), "cannot open Unicorn");
  // Refused once the engine has been initialised by any other call.
  const uc_err model = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
  // 512-byte pages instead of Unicorn's 1 KiB: the engine's TLB is indexed by
  // page number, so flash's first page and SRAM's (where the stack of most
  // images starts) share a slot. With 1 KiB pages that first flash page holds
  // startup code and literals besides the vector table, and every load from
  // it evicts the stack's entry: a refill on each switch. At 512 bytes it
  // holds only the vector table (620 bytes: its first 512). Our image runs
  // about 11 % fewer host instructions per line.
  const auto request = page_size_request();
  const uc_err pages = request ? uc_ctl_set_page_size(uc_, *request) : UC_ERR_OK;
  if (model != UC_ERR_OK || pages != UC_ERR_OK) {
    uc_close(uc_);
    throw CpuError(model != UC_ERR_OK ? "cannot select the Cortex-M4 CPU model" : "cannot set the page size",
                   model != UC_ERR_OK ? model : pages);
  }
  // The engine builds its CPU at the first call that needs it (this read)
  // and settles the model only then: an engine that overrides it says so here.
  std::uint32_t r0 = 0;
  int built = -1;
  if (uc_reg_read(uc_, UC_ARM_REG_R0, &r0) != UC_ERR_OK || uc_ctl_get_cpu_model(uc_, &built) != UC_ERR_OK ||
      built != UC_CPU_ARM_CORTEX_M4) {
    uc_close(uc_);
    throw CpuError("the engine built CPU model " + std::to_string(built) + ", not the Cortex-M4 (" +
                       std::to_string(UC_CPU_ARM_CORTEX_M4) + ")",
                   UC_ERR_ARCH);
  }
}

// uc_close frees the hooks with the engine; deleting them one by one first
// invalidates translations on the way out, which Unicorn 2.0.1 can crash in
// after code was written into SRAM.
Cpu::~Cpu() { uc_close(uc_); }

void Cpu::HostMemory::operator()(std::uint8_t* p) const { std::free(p); }

// On memory of our own (zeroed, page-aligned), which the engine uses as its
// RAM: read_memory() copies straight out of it.
void Cpu::map_memory(std::uint32_t base, std::uint32_t size, std::uint32_t permissions) {
  constexpr std::size_t alignment = 4096;
  const std::size_t bytes = (std::size_t{size} + alignment - 1) / alignment * alignment;
  std::unique_ptr<std::uint8_t[], HostMemory> host(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, bytes)));
  if (!host) throw CpuError("cannot allocate memory to map", UC_ERR_NOMEM);
  std::memset(host.get(), 0, bytes);
  check(uc_mem_map_ptr(uc_, base, size, permissions, host.get()), "cannot map memory");
  memory_.push_back({base, size, host.get()});
  host_memory_.push_back(std::move(host));
}

void Cpu::map_io(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write,
                 void* user) {
  check(uc_mmio_map(uc_, base, size, read, user, write, user), "cannot map I/O");
}

void Cpu::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "cannot write memory");
}

// Without a call into the engine where it can (the exception unit reads a
// vector and a frame at every exception): what the engine's code stores is
// in the host memory at once.
bool Cpu::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  for (const auto& range : memory_) {
    if (address >= range.base && std::uint64_t{address} - range.base + out.size() <= range.size) {
      std::memcpy(out.data(), range.host + (address - range.base), out.size());
      return true;
    }
  }
  return uc_mem_read(uc_, address, out.data(), out.size()) == UC_ERR_OK;
}

std::uint32_t Cpu::reg(int id) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void Cpu::set_reg(int id, std::uint32_t value) {
  check(uc_reg_write(uc_, id, &value), "cannot write a register");
  if (changes_mode(id)) resync_mode();
}

// The engine translates code for the mode and privilege it last worked out
// (its cached hflags): handler mode decides whether a branch may be an
// exception return (reported as interrupt 8), privilege whether CPS acts.
// Unicorn 2.0.1 works them out afresh on a write of CPSR, not of IPSR or
// CONTROL: CPSR is written back as it reads, which changes nothing else.
void Cpu::resync_mode() {
  std::uint32_t cpsr = 0;
  check(uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr), "cannot read CPSR");
  check(uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr), "cannot write CPSR");
}

void Cpu::regs(std::span<const int> ids, std::span<std::uint32_t> values) const {
  std::array<void*, 32> out;  // only the first n are used
  std::array<int, 32> which;
  const std::size_t n = std::min({ids.size(), values.size(), out.size()});
  for (std::size_t i = 0; i < n; ++i) {
    which[i] = ids[i];
    values[i] = 0;
    out[i] = &values[i];
  }
  uc_reg_read_batch(uc_, which.data(), out.data(), static_cast<int>(n));
}

void Cpu::set_regs(std::span<const int> ids, std::span<const std::uint32_t> values) {
  std::array<const void*, 32> in;  // only the first n are used
  std::array<int, 32> which;
  const std::size_t n = std::min({ids.size(), values.size(), in.size()});
  for (std::size_t i = 0; i < n; ++i) {
    which[i] = ids[i];
    in[i] = &values[i];
  }
  check(uc_reg_write_batch(uc_, which.data(), const_cast<void* const*>(in.data()), static_cast<int>(n)),
        "cannot write registers");
  // A write of CPSR works the mode out afresh: only a write of IPSR or
  // CONTROL after the last one (or without one) needs resync_mode().
  bool stale = false;
  for (std::size_t i = 0; i < n; ++i) stale = which[i] != UC_ARM_REG_CPSR && (stale || changes_mode(which[i]));
  if (stale) resync_mode();
}

uc_hook Cpu::add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end) {
  uc_hook hook = 0;
  check(uc_hook_add(uc_, &hook, type, callback, user, begin, end), "cannot add a hook");
  hooks_.push_back(hook);
  return hook;
}

void Cpu::remove_hook(uc_hook hook) {
  const auto it = std::find(hooks_.begin(), hooks_.end(), hook);
  if (it == hooks_.end()) return;
  uc_hook_del(uc_, hook);
  hooks_.erase(it);
}

void Cpu::drop_translations(std::uint32_t begin, std::uint32_t end) { uc_ctl_remove_cache(uc_, begin, end); }

// Range by range rather than the engine's flush: Unicorn 2.0.1 clears its
// whole 1 GiB code buffer on a flush, 1.5 s and a gigabyte of resident memory.
void Cpu::drop_all_translations() {
  for (const auto& range : memory_) drop_translations(range.base, range.base + range.size);
}

uc_err Cpu::start(std::uint32_t pc, std::size_t count, std::uint32_t until) {
  return uc_emu_start(uc_, pc | 1U, until, 0, count);
}

void Cpu::stop() { uc_emu_stop(uc_); }

}  // namespace vboard
