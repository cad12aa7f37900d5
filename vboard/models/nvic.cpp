#include "nvic.h"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace vboard {

namespace {

// Register banks, as offsets from the system control space's base.
enum : std::uint32_t {
  ISER = 0x100,
  ICER = 0x180,
  ISPR = 0x200,
  ICPR = 0x280,
  IABR = 0x300,
  IPR = 0x400,
};
// Eight words per bit bank (the architecture's 256 lines); the part wires 139.
constexpr std::uint32_t bank_words = 8;
constexpr std::uint32_t ipr_end = IPR + 4 * 60;  // IPR0..IPR59; 35 reach lines of the part

constexpr bool in_bank(std::uint32_t offset, std::uint32_t bank) { return offset - bank < 4 * bank_words; }

// "ISER0".."IABR7", "IPR0".."IPR59": built once, handed out as views.
const std::vector<std::string>& names() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t;
    for (const char* bank : {"ISER", "ICER", "ISPR", "ICPR", "IABR"}) {
      for (unsigned i = 0; i < bank_words; ++i) t.push_back(bank + std::to_string(i));
    }
    for (unsigned i = 0; i < (ipr_end - IPR) / 4; ++i) t.push_back("IPR" + std::to_string(i));
    return t;
  }();
  return table;
}

}  // namespace

Nvic::Nvic() { reset(); }

void Nvic::reset() {
  pending_ = {};
  active_ = {};
  enabled_ = {};
  priority_.fill(0);
  level_.fill(false);
  prigroup_ = 0;
  // System exceptions other than the three configurable faults need no enable.
  for (const unsigned n : {exception::nmi, exception::hard_fault, exception::svcall, exception::debug_monitor,
                           exception::pendsv, exception::systick}) {
    assign(enabled_, n, true);
  }
  changed();
}

// Every word read() and write() answer, by the names register_name() gives:
// all clear after reset (the system exceptions' enables are not among them).
std::vector<Register> Nvic::registers() const {
  std::vector<Register> r;
  for (const std::uint32_t bank : {ISER, ICER, ISPR, ICPR, IABR}) {
    const auto access = bank == IABR ? RegisterAccess::read_only : RegisterAccess::read_write;
    for (std::uint32_t word = 0; word < bank_words; ++word) {
      r.push_back({bank + 4 * word, register_name(bank + 4 * word), 0, 0, access});
    }
  }
  for (std::uint32_t offset = IPR; offset < ipr_end; offset += 4) r.push_back({offset, register_name(offset), 0, 0, RegisterAccess::read_write});
  return r;
}

std::string_view Nvic::register_name(std::uint32_t offset) const {
  const auto& t = names();
  const std::uint32_t word = offset & ~3U;
  for (unsigned b = 0; b < 5; ++b) {
    const std::uint32_t base = ISER + 0x80 * b;
    if (in_bank(word, base)) return t[b * bank_words + (word - base) / 4];
  }
  if (word >= IPR && word < ipr_end) return t[5 * bank_words + (word - IPR) / 4];
  return {};
}

void Nvic::set_pending(unsigned number, bool pending) {
  if (number == 0 || number >= exception_count) return;
  // A line still high pends again whatever clears it.
  if (!pending && number >= exception::first_irq && level_[number - exception::first_irq] && !active(number)) {
    pending = true;
  }
  if (this->pending(number) == pending) return;
  assign(pending_, number, pending);
  changed();
}

void Nvic::set_active(unsigned number, bool active) {
  if (number == 0 || number >= exception_count || this->active(number) == active) return;
  assign(active_, number, active);
  // Leaving the handler of a line that is still high: pending again.
  if (!active && number >= exception::first_irq && level_[number - exception::first_irq]) {
    assign(pending_, number, true);
  }
  changed();
}

void Nvic::activate(unsigned number) {
  set_active(number, true);
  set_pending(number, false);
}

void Nvic::set_enabled(unsigned number, bool enabled) {
  if (number == 0 || number >= exception_count || this->enabled(number) == enabled) return;
  assign(enabled_, number, enabled);
  changed();
}

void Nvic::set_irq_level(unsigned irq, bool level) {
  if (irq >= irq_count) return;
  level_[irq] = level;
  // The rising level pends; one that stays high pends again after its handler.
  if (level && !active(exception::first_irq + irq)) set_pending(exception::first_irq + irq, true);
}

int Nvic::priority(unsigned number) const {
  switch (number) {
    case exception::reset: return -3;
    case exception::nmi: return -2;
    case exception::hard_fault: return -1;
    default: return priority_[number];
  }
}

void Nvic::set_priority(unsigned number, std::uint8_t priority) {
  if (number < exception::mem_manage || number >= exception_count) return;
  priority_[number] = priority & implemented_priority;
  changed();
}

int Nvic::group_priority(int priority) const {
  if (priority < 0) return priority;
  const int subpriority_bits = static_cast<int>(prigroup_) + 1;
  return priority & ~((1 << subpriority_bits) - 1);
}

unsigned Nvic::highest_pending() const {
  if (!dirty_) return highest_;
  dirty_ = false;
  highest_ = 0;
  int best = thread_priority + 1;
  for (std::size_t w = 0; w < pending_.size(); ++w) {
    for (std::uint64_t bits = pending_[w] & enabled_[w]; bits != 0; bits &= bits - 1) {
      const auto n = static_cast<unsigned>(64 * w) + static_cast<unsigned>(std::countr_zero(bits));
      const int p = priority(n);
      if (p < best) {
        best = p;
        highest_ = n;
      }
    }
  }
  return highest_;
}

int Nvic::active_priority(unsigned except) const {
  int best = thread_priority;
  for (std::size_t w = 0; w < active_.size(); ++w) {
    for (std::uint64_t bits = active_[w]; bits != 0; bits &= bits - 1) {
      const auto n = static_cast<unsigned>(64 * w) + static_cast<unsigned>(std::countr_zero(bits));
      if (n != except) best = std::min(best, group_priority(priority(n)));
    }
  }
  return best;
}

unsigned Nvic::active_count() const {
  unsigned count = 0;
  for (const auto bits : active_) count += static_cast<unsigned>(std::popcount(bits));
  return count;
}

bool Nvic::any_pending() const {
  for (const auto bits : pending_) {
    if (bits != 0) return true;
  }
  return false;
}

ReadValue Nvic::read(std::uint32_t offset, Ticks now) { return read(offset, 4, now); }

bool Nvic::write(std::uint32_t offset, std::uint32_t value, Ticks now) { return write(offset, value, 4, now); }

ReadValue Nvic::read(std::uint32_t offset, unsigned size, Ticks /*now*/) {
  if (offset >= IPR && offset < ipr_end) {
    if (offset % size != 0) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      const unsigned number = exception::first_irq + (offset - IPR) + i;
      if (number < exception_count) value |= std::uint32_t{priority_[number]} << (8 * i);
    }
    return value;
  }
  if (size != 4 || offset % 4 != 0 || offset < ISER || offset >= IABR + 4 * bank_words) return std::nullopt;
  const std::uint32_t bank = (offset - ISER) / 0x80 * 0x80 + ISER;
  if (!in_bank(offset, bank)) return std::nullopt;
  const unsigned first = exception::first_irq + (offset - bank) / 4 * 32;
  std::uint32_t value = 0;
  for (unsigned bit = 0; bit < 32 && first + bit < exception_count; ++bit) {
    const unsigned n = first + bit;
    const bool set = bank == ISER || bank == ICER ? enabled(n) : bank == IABR ? active(n) : pending(n);
    if (set) value |= 1U << bit;
  }
  return value;
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks /*now*/) {
  if (offset >= IPR && offset < ipr_end) {
    if (offset % size != 0) return false;
    for (unsigned i = 0; i < size; ++i) {
      const unsigned number = exception::first_irq + (offset - IPR) + i;
      if (number < exception_count) set_priority(number, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return true;
  }
  if (size != 4 || offset % 4 != 0 || offset < ISER || offset >= IABR + 4 * bank_words) return false;
  const std::uint32_t bank = (offset - ISER) / 0x80 * 0x80 + ISER;
  if (!in_bank(offset, bank)) return false;
  if (bank == IABR) return true;  // read-only
  const unsigned first = exception::first_irq + (offset - bank) / 4 * 32;
  for (unsigned bit = 0; bit < 32 && first + bit < exception_count; ++bit) {
    if ((value >> bit & 1U) == 0) continue;
    const unsigned n = first + bit;
    switch (bank) {
      case ISER: set_enabled(n, true); break;
      case ICER: set_enabled(n, false); break;
      case ISPR: set_pending(n, true); break;
      default: set_pending(n, false); break;  // ICPR
    }
  }
  return true;
}

}  // namespace vboard
