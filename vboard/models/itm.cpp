#include "itm.h"

#include <string>

namespace vboard {

namespace {

enum : std::uint32_t {
  STIM0 = 0x000,  // STIM0..STIM31, a word each
  TER = 0xE00,
  TPR = 0xE40,
  TCR = 0xE80,
  LAR = 0xFB0,
  LSR = 0xFB4,
};

constexpr std::uint32_t stim_end = STIM0 + 4 * Itm::ports;
constexpr std::uint32_t tcr_itmena = 1U << 0;
// ITMENA, TSENA, SYNCENA, TXENA, SWOENA, TSPrescale, GTSFREQ, TraceBusID; BUSY (bit 23) reads 0:
// nothing is ever waiting to go out.
constexpr std::uint32_t tcr_writable = 0x007F'0F1F;
constexpr std::uint32_t tpr_writable = 0xF;  // one bit per 8 ports
constexpr std::uint32_t fifo_ready = 1;

constexpr std::array<std::string_view, Itm::ports> stim_names{
    "ITM_STIM0",  "ITM_STIM1",  "ITM_STIM2",  "ITM_STIM3",  "ITM_STIM4",  "ITM_STIM5",  "ITM_STIM6",  "ITM_STIM7",
    "ITM_STIM8",  "ITM_STIM9",  "ITM_STIM10", "ITM_STIM11", "ITM_STIM12", "ITM_STIM13", "ITM_STIM14", "ITM_STIM15",
    "ITM_STIM16", "ITM_STIM17", "ITM_STIM18", "ITM_STIM19", "ITM_STIM20", "ITM_STIM21", "ITM_STIM22", "ITM_STIM23",
    "ITM_STIM24", "ITM_STIM25", "ITM_STIM26", "ITM_STIM27", "ITM_STIM28", "ITM_STIM29", "ITM_STIM30", "ITM_STIM31"};

}  // namespace

Itm::Itm() { reset(); }

void Itm::reset() {
  trace_enabled_ = false;
  ter_ = 0;
  tpr_ = 0;
  tcr_ = 0;
  lsr_ = lsr_locked;
}

bool Itm::port_enabled(unsigned port) const {
  return trace_enabled_ && (tcr_ & tcr_itmena) != 0 && port < ports && (ter_ >> port & 1U) != 0;
}

std::string_view Itm::register_name(std::uint32_t offset) const {
  if (offset < stim_end) return stim_names[offset / 4];
  switch (offset) {
    case TER: return "ITM_TER";
    case TPR: return "ITM_TPR";
    case TCR: return "ITM_TCR";
    case LAR: return "ITM_LAR";
    case LSR: return "ITM_LSR";
    default: return {};
  }
}

// What read() and write() answer, the values after reset and how they are
// used. A test holds this to the decoding.
std::vector<Register> Itm::registers() const {
  std::vector<Register> r;
  // A read gives FIFOREADY; a write sends the port's bytes.
  for (unsigned port = 0; port < ports; ++port) r.push_back({4 * port, stim_names[port], 0, 0, RegisterAccess::read_write});
  r.push_back({TER, "ITM_TER", 0, 0xFFFF'FFFF});
  r.push_back({TPR, "ITM_TPR", 0, tpr_writable});
  r.push_back({TCR, "ITM_TCR", 0, tcr_writable});
  r.push_back({LAR, "ITM_LAR", 0, 0, RegisterAccess::write_only});
  r.push_back({LSR, "ITM_LSR", lsr_locked, 0});
  return r;
}

ReadValue Itm::read(std::uint32_t offset, unsigned width, Ticks /*now*/) {
  if (offset < stim_end) {
    if (offset % width != 0) return std::nullopt;
    // FIFOREADY: the host takes every byte at once.
    return port_enabled(offset / 4) && offset % 4 == 0 ? fifo_ready : 0U;
  }
  if (width != 4 || offset % 4 != 0) return std::nullopt;
  switch (offset) {
    case TER: return ter_;
    case TPR: return tpr_;
    case TCR: return tcr_;
    case LAR: return 0U;  // write-only
    case LSR: return lsr_;
    default: return std::nullopt;
  }
}

bool Itm::write(std::uint32_t offset, std::uint32_t value, unsigned width, Ticks now) {
  if (offset < stim_end) {
    if (offset % 4 != 0) return false;  // a port takes its word's low lanes only
    const unsigned port = offset / 4;
    if (!port_enabled(port)) return true;  // dropped, as on the chip
    if (port != 0) {
      if (!port_noticed_[port]) {
        port_noticed_[port] = true;
        log_.add(now, "ITM: stimulus port " + std::to_string(port) +
                          " written: only port 0's bytes reach the host, this port's are dropped");
      }
      return true;
    }
    if (!on_port0) {
      log_.add_once(unheard_noticed_, now,
                    [] { return "ITM: stimulus port 0 written but its bytes go nowhere (no ITM output given)"; });
      return true;
    }
    for (unsigned i = 0; i < width; ++i) on_port0(static_cast<std::uint8_t>(value >> (8 * i)), now);
    return true;
  }
  if (width != 4 || offset % 4 != 0) return false;
  switch (offset) {
    case LAR:
      lsr_ = value == lock_key ? lsr_locked & ~0x2U : lsr_locked;
      return true;
    case LSR: return false;  // read-only
    case TER:
    case TPR:
    case TCR: {
      // The lock guards the control registers, not the stimulus ports.
      if (locked()) {
        log_.add_once(locked_noticed_, now, [&] {
          return std::string("ITM: ") + std::string(register_name(offset)) +
                 " written while ITM_LAR is locked: ignored (unlock with 0xC5ACCE55 first)";
        });
        return true;
      }
      if (offset == TER) ter_ = value;
      if (offset == TPR) {
        tpr_ = value & tpr_writable;
        if (tpr_ != 0) {
          log_.add_once(privilege_noticed_, now, [] {
            return "ITM: ITM_TPR's privilege mask is kept but not enforced: unprivileged writes reach every "
                   "enabled port";
          });
        }
      }
      if (offset == TCR) tcr_ = value & tcr_writable;
      return true;
    }
    default: return false;
  }
}

}  // namespace vboard
