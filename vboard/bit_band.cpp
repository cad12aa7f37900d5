// The bit-band aliases on the board: the SRAM alias reads and changes the
// engine's SRAM, the peripheral alias reaches the device models through the
// machine's bus path, as one access of the target register.
//
// Time: an alias access costs what its instruction costs, as any other
// access does (the cost table counts instructions, not bus cycles; the
// chip's read-modify-write takes a few more bus cycles than a plain store).
#include "bit_band.h"

#include <array>

#include "machine_internal.h"

namespace vboard {

namespace bit_band {

std::uint32_t named_address(std::uint32_t address) {
  const auto target = target_of(address);
  if (!target) return address;
  return address - sram_alias < alias_size ? target->byte : target->word();
}

std::string through(std::uint32_t address) {
  const auto target = target_of(address);
  if (!target) return {};
  const unsigned bit = address - sram_alias < alias_size ? target->bit : target->word_bit();
  return ", through the bit-band alias " + hex32(address) + " (bit " + std::to_string(bit) + ")";
}

}  // namespace bit_band

using namespace memory_map;

namespace {

// Only the alias of the SRAM the part has is mapped: an alias beyond it is
// unmapped, a bus fault as the SRAM it stands for.
constexpr std::uint32_t sram_alias_size = sram_size * 32;
static_assert(sram_base == bit_band::sram_region && peripheral_base == bit_band::peripheral_region &&
              peripheral_size == bit_band::region_size);

}  // namespace

// Diagnostics of the access name the alias it came through.
struct Machine::AliasScope {
  AliasScope(Machine& m, std::uint32_t alias) : machine(m) { machine.bit_band_alias_ = alias; }
  ~AliasScope() { machine.bit_band_alias_ = 0; }
  AliasScope(const AliasScope&) = delete;
  AliasScope& operator=(const AliasScope&) = delete;
  Machine& machine;
};

void Machine::map_bit_band() {
  cpu_.map_io(bit_band::sram_alias, sram_alias_size, on_sram_alias_read, on_sram_alias_write, this);
  cpu_.map_io(bit_band::peripheral_alias, bit_band::alias_size, on_peripheral_alias_read,
              on_peripheral_alias_write, this);
}

std::uint64_t Machine::on_sram_alias_read(uc_engine*, std::uint64_t offset, unsigned, void* user) {
  auto& m = *static_cast<Machine*>(user);
  std::uint64_t value = 0;
  m.guarded([&] { value = (unsigned{m.sram_alias_byte(static_cast<std::uint32_t>(offset))} >> (offset / 4 % 8)) & 1U; });
  return value;
}

std::uint8_t Machine::sram_alias_byte(std::uint32_t offset) const {
  const auto target = bit_band::target_at(sram_base, offset);
  std::array<std::uint8_t, 1> byte{};
  if (!cpu_.read_memory(target.byte, byte)) throw std::runtime_error("cannot read SRAM at " + hex32(target.byte));
  return byte[0];
}

void Machine::on_sram_alias_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] {
    const auto target = bit_band::target_at(sram_base, static_cast<std::uint32_t>(offset));
    std::array<std::uint8_t, 1> byte{m.sram_alias_byte(static_cast<std::uint32_t>(offset))};
    const auto mask = static_cast<std::uint8_t>(1U << target.bit);
    byte[0] = static_cast<std::uint8_t>((value & 1U) != 0 ? byte[0] | mask : byte[0] & ~mask);
    m.cpu_.write_memory(target.byte, byte);
    // uc_mem_write leaves the engine's translations of the byte in place
    // (a store of the code itself drops them): code changed a bit at a time
    // must run as changed.
    m.cpu_.drop_translations(target.word(), target.word() + 4);
  });
}

// One read of the target word, with its side effects (a FIFO pops); a pure
// poll of the bit goes through the poll's wait on the word's value.
std::uint64_t Machine::on_peripheral_alias_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& m = *static_cast<Machine*>(user);
  std::uint64_t value = 0;
  m.guarded([&] {
    if (m.ended_ || m.action_.kind != Action::Kind::none) return;
    const std::uint32_t alias = bit_band::peripheral_alias + static_cast<std::uint32_t>(offset);
    const auto target = bit_band::target_at(peripheral_base, static_cast<std::uint32_t>(offset));
    const auto site = m.timing_.locate(alias, size, false, m.options_.reference);
    const AliasScope scope(m, alias);
    value = (m.device_read(site, target.word(), 4) >> target.word_bit()) & 1U;
  });
  return value;
}

// The bus reads the word, changes the bit and writes the word back, locked:
// the model sees one write, after the read's side effects. So a
// write-1-to-clear register (GPIOICR, ADCISC) has its other set bits
// written back too, and clears them, as on the chip.
void Machine::on_peripheral_alias_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                                        void* user) {
  auto& m = *static_cast<Machine*>(user);
  m.guarded([&] {
    if (m.ended_ || m.action_.kind != Action::Kind::none) return;
    const std::uint32_t alias = bit_band::peripheral_alias + static_cast<std::uint32_t>(offset);
    const auto target = bit_band::target_at(peripheral_base, static_cast<std::uint32_t>(offset));
    const auto site = m.timing_.locate(alias, size, true, m.options_.reference);
    if (site.time >= m.event_due_) m.fire_events(site.time);
    m.fast_.end_wait();
    const AliasScope scope(m, alias);
    const Access access = m.board_.bus().modify_bit_unnamed(target.word(), target.word_bit(), (value & 1U) != 0, site.time);
    m.written(access, target.word(), 4, site);
  });
}

}  // namespace vboard
