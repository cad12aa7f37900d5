// Register verbs: every register access of the board code is one of these.
// read: one load. store: one write of the whole register (bits not given become 0).
// set_bits / clear_bits: read, OR in / AND out the bits, write back.
// A write-1-to-clear register (ADCISC) is always stored, never set: a
// read-modify-write would write back, and so clear, every other flag it read as 1.
#pragma once

#include <cstdint>

#include "reg_access.h"  // load/store: the chip's or a host fake's, chosen by include path

namespace reg {

inline std::uint32_t read(std::uint32_t address) { return load(address); }

inline void set_bits(std::uint32_t address, std::uint32_t bits) {
  store(address, load(address) | bits);
}

inline void clear_bits(std::uint32_t address, std::uint32_t bits) {
  store(address, load(address) & ~bits);
}

inline void wait_until_set(std::uint32_t address, std::uint32_t bits) {
  while ((load(address) & bits) != bits) {
  }
}

inline void wait_until_clear(std::uint32_t address, std::uint32_t bits) {
  while ((load(address) & bits) != 0) {
  }
}

}  // namespace reg
