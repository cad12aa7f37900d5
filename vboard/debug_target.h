// The machine as the GDB server sees it (--gdb PORT).
#pragma once

#include "machine.h"
#include "target.h"

namespace vboard {

class DebugTarget final : public gdb::Target {
 public:
  explicit DebugTarget(Machine& machine) : machine_(machine) {}

  std::uint32_t read_register(unsigned index) override { return machine_.read_register(index); }
  void write_register(unsigned index, std::uint32_t value) override { machine_.write_register(index, value); }
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    return machine_.read_memory(address, out) || machine_.read_device(address, out);
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    return machine_.write_memory(address, data) || machine_.write_device(address, data);
  }
  bool insert_breakpoint(std::uint32_t address) override { return machine_.insert_breakpoint(address); }
  bool remove_breakpoint(std::uint32_t address) override { return machine_.remove_breakpoint(address); }
  gdb::StopCause step() override;
  gdb::StopCause resume(const std::function<bool()>& interrupt_requested) override;

 private:
  Machine& machine_;
};

}  // namespace vboard
