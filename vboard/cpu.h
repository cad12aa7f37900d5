// The Cortex-M4 core: one Unicorn engine (Thumb, CPU model Cortex-M4, an
// ARMv7E-M core with FPv4-SP; opened without UC_MODE_MCLASS, which would
// make it a Cortex-M33 whatever model is asked for), owned with its hooks
// for the lifetime of this object.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

// R0-R12, SP, LR, PC: the engine's ids by register number.
inline constexpr std::array<int, 16> core_registers{
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

class CpuError : public std::runtime_error {
 public:
  CpuError(const std::string& what, uc_err error);
  uc_err error() const { return error_; }

 private:
  uc_err error_;
};

class Cpu {
 public:
  // An address no Thumb instruction can start at: uc_emu_start's "until".
  static constexpr std::uint32_t no_end = 0xFFFF'FFFF;

  // The engine's pages (Unicorn's TLB granule).
  static constexpr std::uint32_t page_size = 512;

  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  uc_engine* engine() const { return uc_; }

  void map_memory(std::uint32_t base, std::uint32_t size, std::uint32_t permissions);
  void map_io(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write,
              void* user);
  void write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;

  std::uint32_t reg(int id) const;
  // A write of IPSR (any xPSR view with it) or CONTROL also brings the
  // engine's idea of the mode up to date (resync_mode()).
  void set_reg(int id, std::uint32_t value);
  // Several at once (one call into the engine), in order: values[i] is
  // register ids[i]. A batch whose IPSR or CONTROL writes are followed by
  // one of CPSR (as it is to read after them) needs no resync_mode() of its own.
  void regs(std::span<const int> ids, std::span<std::uint32_t> values) const;
  void set_regs(std::span<const int> ids, std::span<const std::uint32_t> values);

  // Hooks live until removed or until the engine closes. `callback` is one of
  // Unicorn's callback types for `type`.
  uc_hook add_hook(int type, void* callback, void* user, std::uint64_t begin = 1, std::uint64_t end = 0);
  void remove_hook(uc_hook hook);
  // Translated code for [begin, end) is dropped, so hooks added since apply to it.
  void drop_translations(std::uint32_t begin, std::uint32_t end);
  // All of it (every range mapped as memory): code translated to run freely
  // ignores an instruction count, and the reverse.
  void drop_all_translations();

  // Runs from `pc` (the Thumb bit is added) until stopped, a fault, or `count`
  // instructions if non-zero (which makes Unicorn hook every instruction).
  // `until`: an address to stop at before it runs (precise, but it costs the
  // engine several microseconds a start).
  uc_err start(std::uint32_t pc, std::size_t count = 0, std::uint32_t until = no_end);
  void stop();

 private:
  struct Range {
    std::uint32_t base;
    std::uint32_t size;
    std::uint8_t* host;  // the memory the engine uses for it
  };
  struct HostMemory {
    void operator()(std::uint8_t* p) const;
  };
  void resync_mode();

  // Freed after the engine that uses it (the destructor closes the engine).
  std::vector<std::unique_ptr<std::uint8_t[], HostMemory>> host_memory_;
  uc_engine* uc_ = nullptr;
  std::vector<uc_hook> hooks_;
  std::vector<Range> memory_;  // mapped as memory: where code can be translated from
};

}  // namespace vboard
