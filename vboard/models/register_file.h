// A model's register table and the values behind it: the one place that knows
// which offsets a module has, what the data sheet calls them, what they hold
// after reset and which bits a store may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "peripheral.h"

namespace vboard {

// Registers a model names in diagnostics but does not model: an access to
// one is refused like any unknown offset, with its name.
struct Unmodelled {
  std::uint32_t offset;
  std::string_view name;
};

template <std::size_t M>
std::string_view unmodelled_name(const std::array<Unmodelled, M>& table, std::uint32_t offset) {
  for (const auto& r : table) {
    if (r.offset == offset) return r.name;
  }
  return {};
}

// A register a model names, by its place in the model's table: found when
// the model is compiled, so that the model's own use of it costs no lookup.
template <std::size_t N>
struct Slot {
  std::uint8_t index;
};

// consteval: an offset the table does not declare fails to compile.
template <std::size_t N>
consteval Slot<N> slot_of(const std::array<Register, N>& table, std::uint32_t offset) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].offset == offset) return Slot<N>{static_cast<std::uint8_t>(i)};
  }
  throw std::logic_error("register table: no register at that offset");
}

template <std::size_t N>
class RegisterFile {
  static_assert(N < 0xFF, "slot numbers are bytes");

 public:
  static constexpr std::uint32_t block_size = 0x1000;

  explicit RegisterFile(const std::array<Register, N>& table) : table_(table) {
    slot_.fill(none);
    for (std::size_t i = 0; i < N; ++i) {
      const auto offset = table_[i].offset;
      if (offset >= block_size || offset % 4 != 0 || slot_[offset / 4] != none) {
        throw std::logic_error("register table: offset outside the block, unaligned or declared twice");
      }
      slot_[offset / 4] = static_cast<std::uint8_t>(i);
    }
    reset();
  }

  void reset() {
    for (std::size_t i = 0; i < N; ++i) value_[i] = table_[i].reset;
  }

  const Register* find(std::uint32_t offset) const {
    const auto s = slot(offset);
    return s == none ? nullptr : &table_[s];
  }

  std::string_view name(std::uint32_t offset) const {
    const auto* r = find(offset);
    return r != nullptr ? r->name : std::string_view{};
  }

  ReadValue load(std::uint32_t offset) const {
    const auto s = slot(offset);
    if (s == none) return std::nullopt;
    return value_[s];
  }

  // Through the register's writable bits; false if nothing is declared there.
  bool store(std::uint32_t offset, std::uint32_t value) {
    const auto s = slot(offset);
    if (s == none) return false;
    const auto writable = table_[s].writable;
    value_[s] = (value_[s] & ~writable) | (value & writable);
    return true;
  }

  // The value of a register the model itself names. By Slot (the table
  // this file was made from) on the paths every access takes; by an offset
  // elsewhere, where an undeclared one is a mistake in the model and throws
  // std::out_of_range.
  std::uint32_t& operator[](Slot<N> s) { return value_[s.index]; }
  std::uint32_t operator[](Slot<N> s) const { return value_[s.index]; }
  std::uint32_t& operator[](std::uint32_t offset) { return value_.at(slot(offset)); }
  std::uint32_t operator[](std::uint32_t offset) const { return value_.at(slot(offset)); }

  const std::array<Register, N>& table() const { return table_; }

 private:
  static constexpr std::uint8_t none = 0xFF;

  std::uint8_t slot(std::uint32_t offset) const {
    return offset < block_size && offset % 4 == 0 ? slot_[offset / 4] : none;
  }

  std::array<Register, N> table_;
  std::array<std::uint32_t, N> value_{};
  std::array<std::uint8_t, block_size / 4> slot_{};  // offset / 4 -> index into table_, or none
};

}  // namespace vboard
