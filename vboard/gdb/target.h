// The debugger's view of the board: registers, memory, breakpoints and
// execution control, which the machine implements and the GDB server drives.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vboard::gdb {

enum class StopCause { breakpoint, step, interrupted, fault, exited };

inline constexpr unsigned register_count = 17;

class Target {
 public:
  virtual ~Target() = default;
  // 0..12 r0..r12, 13 sp, 14 lr, 15 pc, 16 xpsr: the order of the target description served.
  virtual std::uint32_t read_register(unsigned index) = 0;
  virtual void write_register(unsigned index, std::uint32_t value) = 0;
  // false: some byte of the range is not readable (or writable); nothing is transferred.
  virtual bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) = 0;
  virtual bool insert_breakpoint(std::uint32_t address) = 0;
  virtual bool remove_breakpoint(std::uint32_t address) = 0;
  virtual StopCause step() = 0;  // one instruction
  // Runs until a breakpoint, a fault or the end of the run, or until interrupt_requested() returns true;
  // the target calls it often (every slice of execution), and the server checks its socket for 0x03 in it.
  virtual StopCause resume(const std::function<bool()>& interrupt_requested) = 0;
};

}  // namespace vboard::gdb
