// The peripheral address map: which model answers at an address, and whether
// its clock lets it answer. Models know only offsets; the bus knows bases.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "peripheral.h"
#include "system_control.h"

namespace vboard {

struct Access {
  enum class Result { ok, unknown_register, no_device, clock_off, clock_settling };
  Result result = Result::no_device;
  std::string_view device;         // the model's name; empty for no_device
  std::string_view register_name;  // empty where the model declares nothing
  std::uint32_t value = 0;         // read: the value (0 unless ok); write: the value stored
};

class Bus {
 public:
  using Access = vboard::Access;

  explicit Bus(const SystemControl& system_control) : system_control_(system_control) {}
  // It keeps pointers into its own regions.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // `clock`: the gate that must be ready before the model is reached; nullopt
  // for an ungated block. Regions must not overlap (std::invalid_argument).
  // The model sees offsets from `base`, plus `first_offset` (one model may
  // answer in several pieces of one block).
  void attach(std::uint32_t base, std::uint32_t size, Peripheral& model, std::optional<Module> clock,
              std::uint32_t first_offset = 0);

  // The access's size goes to the model: registers are 32-bit words unless
  // the model takes bytes and halfwords too (Peripheral's sized read/write);
  // what it refuses reaches no register and is unknown_register, with
  // register_name naming the word it fell in (so a diagnostic can say
  // "byte store to UARTDR").
  // A gated model whose clock is off or settling is not reached at all.
  Access read(std::uint32_t address, Ticks now, unsigned size = 4);
  Access write(std::uint32_t address, std::uint32_t value, Ticks now, unsigned size = 4);

  // The same without names: the run loop's path. device and register_name
  // stay empty; name() fills them in for a diagnostic or a trace.
  Access read_unnamed(std::uint32_t address, Ticks now, unsigned size);
  Access write_unnamed(std::uint32_t address, std::uint32_t value, Ticks now, unsigned size);
  void name(Access& access, std::uint32_t address);

  // A bit-band write: the word at `address` read (with the read's side
  // effects), one bit set or cleared, the word written back; the rules of a
  // write apply, and value is the word written. A register the model cannot
  // read or write is unknown_register, and nothing is written.
  Access modify_bit_unnamed(std::uint32_t address, unsigned bit, bool set, Ticks now);

  // The model's steady_read() for the register at an address; false where no model answers.
  bool steady_read(std::uint32_t address, std::uint32_t value);

  // The model mapped at an address, or nullptr.
  Peripheral* device_at(std::uint32_t address);

  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral* model;
    std::optional<Module> clock;
    std::uint32_t first_offset;
  };
  // In the order attached: what the board's register description walks.
  const std::vector<Region>& regions() const { return regions_; }

 private:
  // Holds no address: where the regions hit last point before any hit, so
  // that looking at them needs no other test.
  static constexpr Region nowhere{0, 0, nullptr, std::nullopt, 0};

  // The region of an address, or nullptr; the one hit last is looked at here, the rest out of line.
  const Region* find(std::uint32_t address) {
    if (address - last_->base < last_->size) return last_;
    return find_elsewhere(address);
  }
  const Region* find_elsewhere(std::uint32_t address);
  // Whether a region may be reached; ok means go ahead.
  Access::Result check(const Region* region, Ticks now) const;

  const SystemControl& system_control_;
  std::vector<Region> regions_;
  // The two regions hit last, the later first: most accesses poll one
  // register, and a line's work goes back and forth between two devices.
  // Both into regions_, which grows only in attach(): that sets them back to nowhere.
  const Region* last_ = &nowhere;
  const Region* before_last_ = &nowhere;
};

}  // namespace vboard
