// What every device model of the virtual board is to the bus: a block of
// registers at offsets, reached at a point in virtual time, with events of its
// own (a UART frame ending, a conversion finishing) that the board's clock
// runs when they fall due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_time.h"

namespace vboard {

// Something a model reports that is not a fault of the firmware's (a byte lost
// in a full holding register, a conversion of a pin that is not analog).
struct Notice {
  Ticks time = 0;
  std::string text;
};

// What a register read gives: its value, or nothing (no register there).
// One word rather than std::optional, so that it comes back from the model's
// virtual read in a register: GCC 12 builds an optional in memory piece by
// piece and loads it whole, a stalled store forwarding on every guest read.
class ReadValue {
 public:
  constexpr ReadValue() = default;  // nothing
  constexpr ReadValue(std::nullopt_t) {}
  constexpr ReadValue(std::uint32_t value) : bits_(std::uint64_t{value} | present) {}
  constexpr bool has_value() const { return (bits_ & present) != 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr std::uint32_t operator*() const { return static_cast<std::uint32_t>(bits_); }
  constexpr std::uint32_t value_or(std::uint32_t otherwise) const { return has_value() ? **this : otherwise; }

 private:
  static constexpr std::uint64_t present = std::uint64_t{1} << 32;
  std::uint64_t bits_ = 0;
};

// How software may use a register, as a debugger's register view shows it.
enum class RegisterAccess : std::uint8_t {
  by_writable,  // read-write if a store changes any bit (writable), else read-only
  read_write,
  read_only,
  write_only,
};

// One register of a model's table: where it is, what the data sheet calls
// it, what it holds after reset and which bits a store may change.
struct Register {
  std::uint32_t offset = 0;
  std::string_view name;  // static storage: handed out by the bus on every access
  std::uint32_t reset = 0;
  std::uint32_t writable = 0;  // bits a plain store changes; 0 for read-only or computed registers
  RegisterAccess access = RegisterAccess::by_writable;  // given where the model's own code takes the writes
  bool read_takes = false;  // a read takes data or clears a flag (a FIFO, STCTRL's COUNT)
};

constexpr RegisterAccess access_of(const Register& r) {
  if (r.access != RegisterAccess::by_writable) return r.access;
  return r.writable != 0 ? RegisterAccess::read_write : RegisterAccess::read_only;
}

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual std::string_view name() const = 0;

  // The register at an offset, for traces and diagnostics ("UARTFR"); empty if unknown.
  virtual std::string_view register_name(std::uint32_t offset) const = 0;

  // Every register the model answers, from the table its decoding uses (for
  // a debugger's register view, the SVD); none for a module not modelled.
  virtual std::vector<Register> registers() const { return {}; }
  // Another model whose registers these are, at another address (a port's AHB aperture).
  virtual const Peripheral* registers_of() const { return nullptr; }

  // nullopt / false: no register at that offset. The bus turns that into a
  // diagnostic with the address and PC; the model itself never aborts.
  virtual ReadValue read(std::uint32_t offset, Ticks now) = 0;
  virtual bool write(std::uint32_t offset, std::uint32_t value, Ticks now) = 0;
  // Whether reading the register again, with no event of the board and no
  // write between, gives `value` again and changes nothing: false for a
  // read that takes data or clears a flag, and for a value that moves with
  // time alone. The fast-forward may skip repeated reads only of these.
  // Asked only off the hot path, when a skip is considered.
  virtual bool steady_read(std::uint32_t /*offset*/, std::uint32_t /*value*/) const { return true; }
  // Accesses of `size` bytes at the byte's offset, the value in the low
  // bits. Registers are words unless a model says otherwise: other sizes
  // and unaligned words reach no register. A model that takes other sizes
  // answers an aligned word here as it does above: the bus sends those
  // there, one call instead of two for every other model.
  virtual ReadValue read(std::uint32_t offset, unsigned size, Ticks now) {
    if (size != 4 || offset % 4 != 0) return std::nullopt;
    return read(offset, now);
  }
  virtual bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) {
    if (size != 4 || offset % 4 != 0) return false;
    return write(offset, value, now);
  }
};

}  // namespace vboard
