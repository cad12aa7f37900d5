// The trace port interface unit (0xE0040000) and the flash patch and
// breakpoint unit (0xE0002000): registers that read as the Cortex-M4 has
// them and keep what is written, with nothing behind them. No trace leaves
// a pin (ITM port 0's bytes go to the host instead) and no comparator
// patches or breaks; the first write to either says so in a notice.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class Tpiu final : public Peripheral {
 public:
  static constexpr std::uint32_t base = 0xE004'0000;
  static constexpr std::uint32_t size = 0x1000;
  static constexpr std::size_t count = 7;

  Tpiu();
  std::string_view name() const override { return "TPIU"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks) override { return registers_.load(offset); }
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  void reset() { registers_.reset(); }
  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  RegisterFile<count> registers_;
  NoticeLog log_;
  bool noticed_ = false;
};

class Fpb final : public Peripheral {
 public:
  static constexpr std::uint32_t base = 0xE000'2000;
  static constexpr std::uint32_t size = 0x1000;
  static constexpr unsigned code_comparators = 6;     // FP_CTRL.NUM_CODE
  static constexpr unsigned literal_comparators = 2;  // FP_CTRL.NUM_LIT
  static constexpr std::size_t count = 2 + code_comparators + literal_comparators;

  Fpb();
  std::string_view name() const override { return "FPB"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks) override { return registers_.load(offset); }
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  void reset() { registers_.reset(); }
  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  RegisterFile<count> registers_;
  NoticeLog log_;
  bool noticed_ = false;
};

}  // namespace vboard
