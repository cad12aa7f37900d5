#include "system_control_space.h"

#include <array>

namespace vboard {

namespace {

enum : std::uint32_t {
  ICTR = 0x004,
  ACTLR = 0x008,
  CPUID = 0xD00,
  ICSR = 0xD04,
  VTOR = 0xD08,
  AIRCR = 0xD0C,
  SCR = 0xD10,
  CCR = 0xD14,
  SHPR1 = 0xD18,
  SHPR2 = 0xD1C,
  SHPR3 = 0xD20,
  SHCSR = 0xD24,
  CFSR = 0xD28,
  HFSR = 0xD2C,
  DFSR = 0xD30,
  MMFAR = 0xD34,
  BFAR = 0xD38,
  AFSR = 0xD3C,
  ID_PFR0 = 0xD40,
  ID_PFR1 = 0xD44,
  ID_DFR0 = 0xD48,
  ID_AFR0 = 0xD4C,
  ID_MMFR0 = 0xD50,
  ID_MMFR1 = 0xD54,
  ID_MMFR2 = 0xD58,
  ID_MMFR3 = 0xD5C,
  ID_ISAR0 = 0xD60,
  ID_ISAR1 = 0xD64,
  ID_ISAR2 = 0xD68,
  ID_ISAR3 = 0xD6C,
  ID_ISAR4 = 0xD70,
  ID_ISAR5 = 0xD74,
  CPACR = 0xD88,
  DEMCR = 0xDFC,
  STIR = 0xF00,
  FPCCR = 0xF34,
  FPCAR = 0xF38,
  FPDSCR = 0xF3C,
  MVFR0 = 0xF40,
  MVFR1 = 0xF44,
};

constexpr std::uint32_t cp10_cp11 = 0x00F0'0000;
constexpr std::uint32_t ccr_stkalign = 1U << 9;
constexpr std::uint32_t ccr_div_0_trp = 1U << 4;
constexpr std::uint32_t ccr_unalign_trp = 1U << 3;
constexpr std::uint32_t scr_sleeponexit = 1U << 1;
constexpr std::uint32_t scr_sevonpend = 1U << 4;
constexpr std::uint32_t aircr_vectkey = 0x05FA;
constexpr std::uint32_t aircr_sysresetreq = 1U << 2;

// ICTR: lines in groups of 32, minus one (139 lines: 5 groups).
constexpr std::uint32_t ictr = (irq_count + 31) / 32 - 1;

// DEMCR: VC_CORERESET, VC_MMERR .. VC_HARDERR, MON_EN, MON_PEND, MON_STEP, MON_REQ, TRCENA.
constexpr std::uint32_t demcr_writable = 0x010F'07F1;
constexpr std::uint32_t demcr_trcena = 1U << 24;

const std::array<Register, SystemControlSpace::register_count> table{{
    {ICTR, "ICTR", ictr, 0},
    {ACTLR, "ACTLR", 0, 0x307},
    {CPUID, "CPUID", SystemControlSpace::cpuid, 0},
    {ICSR, "ICSR", 0x800, 0, RegisterAccess::read_write},  // computed; RETTOBASE in thread mode
    {VTOR, "VTOR", 0, 0xFFFF'FC00},
    {AIRCR, "AIRCR", 0xFA05'0000, 0, RegisterAccess::read_write},  // computed; VECTKEYSTAT
    {SCR, "SCR", 0, 0x16},
    {CCR, "CCR", ccr_stkalign, 0x31B},
    {SHPR1, "SHPR1", 0, 0, RegisterAccess::read_write},
    {SHPR2, "SHPR2", 0, 0, RegisterAccess::read_write},
    {SHPR3, "SHPR3", 0, 0, RegisterAccess::read_write},
    {SHCSR, "SHCSR", 0, 0, RegisterAccess::read_write},
    {CFSR, "CFSR", 0, 0, RegisterAccess::read_write},
    {HFSR, "HFSR", 0, 0, RegisterAccess::read_write},
    {DFSR, "DFSR", 0, 0, RegisterAccess::read_write},
    {MMFAR, "MMFAR", 0, 0xFFFF'FFFF},
    {BFAR, "BFAR", 0, 0xFFFF'FFFF},
    {AFSR, "AFSR", 0, 0},
    // The Cortex-M4 r0p1 with FPv4-SP, as its reference manual gives the feature registers:
    //   ID_PFR0  0x00000030  Thumb with Thumb-2; no ARM state
    //   ID_PFR1  0x00000200  the M-profile programmers' model
    //   ID_DFR0  0x00100000  the M-profile debug model, memory-mapped
    //   ID_AFR0  0x00000000
    //   ID_MMFR0 0x00100030  PMSAv7; the auxiliary control register
    //   ID_MMFR1 0x00000000
    //   ID_MMFR2 0x01000000  WFI stalling
    //   ID_MMFR3 0x00000000
    //   ID_ISAR0 0x01141110  ID_ISAR0..4: the ARMv7E-M instruction set (divide, the DSP
    //   ID_ISAR1 0x02111000  extension, exclusives, barriers, coprocessor instructions)
    //   ID_ISAR2 0x21112231
    //   ID_ISAR3 0x01111110
    //   ID_ISAR4 0x01310132
    //   ID_ISAR5 0x00000000  reserved in ARMv7-M
    //   MVFR0    0x10110021  every rounding mode, square root, divide, single precision; 32 S registers
    //   MVFR1    0x11000011  fused multiply-add, half-precision conversion, default NaN, flush-to-zero
    {ID_PFR0, "ID_PFR0", 0x0000'0030, 0},
    {ID_PFR1, "ID_PFR1", 0x0000'0200, 0},
    {ID_DFR0, "ID_DFR0", 0x0010'0000, 0},
    {ID_AFR0, "ID_AFR0", 0x0000'0000, 0},
    {ID_MMFR0, "ID_MMFR0", 0x0010'0030, 0},
    {ID_MMFR1, "ID_MMFR1", 0x0000'0000, 0},
    {ID_MMFR2, "ID_MMFR2", 0x0100'0000, 0},
    {ID_MMFR3, "ID_MMFR3", 0x0000'0000, 0},
    {ID_ISAR0, "ID_ISAR0", 0x0114'1110, 0},
    {ID_ISAR1, "ID_ISAR1", 0x0211'1000, 0},
    {ID_ISAR2, "ID_ISAR2", 0x2111'2231, 0},
    {ID_ISAR3, "ID_ISAR3", 0x0111'1110, 0},
    {ID_ISAR4, "ID_ISAR4", 0x0131'0132, 0},
    {ID_ISAR5, "ID_ISAR5", 0x0000'0000, 0},
    {CPACR, "CPACR", 0, cp10_cp11},
    {DEMCR, "DEMCR", 0, demcr_writable},
    {STIR, "STIR", 0, 0, RegisterAccess::write_only},
    // LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY, LSPEN, ASPEN: bits 2, 7 and 9-29 are reserved.
    {FPCCR, "FPCCR", SystemControlSpace::fpccr_reset, 0xC000'017B},
    {FPCAR, "FPCAR", 0, 0xFFFF'FFF8},
    {FPDSCR, "FPDSCR", 0, 0x07C0'0000},
    {MVFR0, "MVFR0", 0x1011'0021, 0},
    {MVFR1, "MVFR1", 0x1100'0011, 0},
}};

// SHPR1..3 bytes: exception 4 + byte index.
constexpr unsigned shpr_first = exception::mem_manage;

// SHCSR's active and pending bits, by exception.
struct ShcsrBit {
  unsigned number;
  std::uint32_t bit;
  bool active;  // else pending
};
constexpr std::array<ShcsrBit, 10> shcsr_bits{{
    {exception::mem_manage, 1U << 0, true},
    {exception::bus_fault, 1U << 1, true},
    {exception::usage_fault, 1U << 3, true},
    {exception::svcall, 1U << 7, true},
    {exception::debug_monitor, 1U << 8, true},
    {exception::pendsv, 1U << 10, true},
    {exception::systick, 1U << 11, true},
    {exception::usage_fault, 1U << 12, false},
    {exception::mem_manage, 1U << 13, false},
    {exception::bus_fault, 1U << 14, false},
}};
constexpr std::uint32_t shcsr_svcallpended = 1U << 15;
constexpr unsigned shcsr_enable_shift = 16;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA

}  // namespace

SystemControlSpace::SystemControlSpace(Nvic& nvic) : nvic_(nvic), registers_(table) {}

void SystemControlSpace::reset() { registers_.reset(); }

bool SystemControlSpace::trace_enabled() const { return (registers_[DEMCR] & demcr_trcena) != 0; }

bool SystemControlSpace::fpu_access_granted() const {
  const auto cpacr = registers_[CPACR];
  const auto cp10 = cpacr >> 20 & 3U;
  const auto cp11 = cpacr >> 22 & 3U;
  return cp10 == cp11 && (cp10 == 0b01 || cp10 == 0b11);
}

std::uint32_t SystemControlSpace::vector_table() const { return registers_[VTOR]; }
bool SystemControlSpace::divide_by_zero_traps() const { return (registers_[CCR] & ccr_div_0_trp) != 0; }
bool SystemControlSpace::unaligned_traps() const { return (registers_[CCR] & ccr_unalign_trp) != 0; }
bool SystemControlSpace::stack_aligned_8() const { return (registers_[CCR] & ccr_stkalign) != 0; }
bool SystemControlSpace::lazy_stacking() const { return (registers_[FPCCR] & fpccr::lspen) != 0; }
bool SystemControlSpace::automatic_fp_state() const { return (registers_[FPCCR] & fpccr::aspen) != 0; }
bool SystemControlSpace::lazy_save_pending() const { return (registers_[FPCCR] & fpccr::lspact) != 0; }
bool SystemControlSpace::fp_state_watched() const {
  return (registers_[FPCCR] & (fpccr::lspact | fpccr::aspen)) != fpccr::aspen;
}
std::uint32_t SystemControlSpace::fpcar() const { return registers_[FPCAR]; }

void SystemControlSpace::reserve_fp_frame(std::uint32_t fp_area, std::uint32_t ready_bits) {
  constexpr std::uint32_t state = fpccr::lspact | fpccr::user | fpccr::thread | fpccr::hfrdy | fpccr::mmrdy |
                                  fpccr::bfrdy | fpccr::monrdy;
  registers_[FPCCR] = (registers_[FPCCR] & ~state) | fpccr::lspact | (ready_bits & state);
  registers_[FPCAR] = fp_area & ~7U;
}

void SystemControlSpace::end_lazy_save() { registers_[FPCCR] &= ~fpccr::lspact; }
bool SystemControlSpace::sleep_on_exit() const { return (registers_[SCR] & scr_sleeponexit) != 0; }
bool SystemControlSpace::send_event_on_pending() const { return (registers_[SCR] & scr_sevonpend) != 0; }
std::uint32_t SystemControlSpace::cfsr() const { return registers_[CFSR]; }
std::uint32_t SystemControlSpace::hfsr() const { return registers_[HFSR]; }

void SystemControlSpace::record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> address) {
  registers_[CFSR] |= cfsr_bits;
  if (!address) return;
  if ((cfsr_bits & 0xFFU) != 0) {
    registers_[MMFAR] = *address;
    registers_[CFSR] |= cfsr::mmarvalid;
  } else {
    registers_[BFAR] = *address;
    registers_[CFSR] |= cfsr::bfarvalid;
  }
}

void SystemControlSpace::record_hard_fault(std::uint32_t hfsr_bits) { registers_[HFSR] |= hfsr_bits; }

std::uint32_t SystemControlSpace::icsr() const {
  std::uint32_t value = 0;
  if (nvic_.pending(exception::nmi)) value |= 1U << 31;
  if (nvic_.pending(exception::pendsv)) value |= 1U << 28;
  if (nvic_.pending(exception::systick)) value |= 1U << 26;
  bool irq_pending = false;
  for (unsigned n = exception::first_irq; n < Nvic::exception_count && !irq_pending; ++n) {
    irq_pending = nvic_.pending(n);
  }
  if (irq_pending) value |= 1U << 22;  // ISRPENDING
  // VECTPENDING: what BASEPRI and FAULTMASK mask shows as nothing (PRIMASK does not).
  const unsigned pending = nvic_.highest_pending();
  const int mask = mask_priority_ ? mask_priority_() : Nvic::thread_priority;
  if (pending != 0 && nvic_.group_priority(nvic_.priority(pending)) < mask) value |= (pending & 0x1FFU) << 12;
  // VECTACTIVE, the running exception: the last one entered, which preempted
  // the others, so the active one of the smallest group priority.
  unsigned active = 0;
  int best = Nvic::thread_priority + 1;
  for (unsigned n = 1; n < Nvic::exception_count; ++n) {
    if (!nvic_.active(n)) continue;
    const int p = nvic_.group_priority(nvic_.priority(n));
    if (p < best) {
      best = p;
      active = n;
    }
  }
  value |= active & 0x1FFU;
  if (nvic_.active_count() <= 1) value |= 1U << 11;  // RETTOBASE
  return value;
}

void SystemControlSpace::write_icsr(std::uint32_t value) {
  if ((value & 1U << 31) != 0) nvic_.set_pending(exception::nmi, true);
  if ((value & 1U << 28) != 0) nvic_.set_pending(exception::pendsv, true);
  if ((value & 1U << 27) != 0) nvic_.set_pending(exception::pendsv, false);
  if ((value & 1U << 26) != 0) nvic_.set_pending(exception::systick, true);
  if ((value & 1U << 25) != 0) nvic_.set_pending(exception::systick, false);
}

std::uint32_t SystemControlSpace::shcsr() const {
  std::uint32_t value = 0;
  for (const auto& b : shcsr_bits) {
    if (b.active ? nvic_.active(b.number) : nvic_.pending(b.number)) value |= b.bit;
  }
  if (nvic_.pending(exception::svcall)) value |= shcsr_svcallpended;
  for (unsigned i = 0; i < 3; ++i) {
    if (nvic_.enabled(exception::mem_manage + i)) value |= 1U << (shcsr_enable_shift + i);
  }
  return value;
}

void SystemControlSpace::write_shcsr(std::uint32_t value) {
  for (const auto& b : shcsr_bits) {
    const bool set = (value & b.bit) != 0;
    if (b.active) {
      nvic_.set_active(b.number, set);
    } else {
      nvic_.set_pending(b.number, set);
    }
  }
  nvic_.set_pending(exception::svcall, (value & shcsr_svcallpended) != 0);
  for (unsigned i = 0; i < 3; ++i) nvic_.set_enabled(exception::mem_manage + i, (value >> (shcsr_enable_shift + i) & 1U) != 0);
}

std::uint32_t SystemControlSpace::shpr(std::uint32_t offset) const {
  std::uint32_t value = 0;
  const unsigned first = shpr_first + (offset - SHPR1);
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned n = first + i;
    // Only the configurable exceptions have a priority byte; the others read 0.
    const bool configurable = n == exception::mem_manage || n == exception::bus_fault ||
                              n == exception::usage_fault || n == exception::svcall ||
                              n == exception::debug_monitor || n == exception::pendsv || n == exception::systick;
    if (configurable) value |= static_cast<std::uint32_t>(nvic_.priority(n)) << (8 * i);
  }
  return value;
}

ReadValue SystemControlSpace::read(std::uint32_t offset, unsigned size, Ticks /*now*/) {
  const std::uint32_t word = offset & ~3U;
  const unsigned shift = 8 * (offset & 3U);
  if (size != 4 || offset % 4 != 0) {
    const bool sub_word = (word >= SHPR1 && word <= SHPR3) || word == CFSR;
    if (!sub_word || offset % size != 0) return std::nullopt;
  }
  ReadValue value;
  switch (word) {
    case ICSR: value = icsr(); break;
    case AIRCR: value = 0xFA05'0000U | nvic_.prigroup() << 8; break;
    case SHPR1:
    case SHPR2:
    case SHPR3: value = shpr(word); break;
    case SHCSR: value = shcsr(); break;
    case STIR: return std::nullopt;  // write-only
    default: value = registers_.load(word); break;
  }
  if (!value) return value;
  const std::uint32_t mask = size == 4 ? 0xFFFF'FFFFU : (1U << (8 * size)) - 1;
  return *value >> shift & mask;
}

bool SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) {
  const std::uint32_t word = offset & ~3U;
  const unsigned shift = 8 * (offset & 3U);
  if (size != 4 || offset % 4 != 0) {
    const bool sub_word = (word >= SHPR1 && word <= SHPR3) || word == CFSR;
    if (!sub_word || offset % size != 0) return false;
  }
  const std::uint32_t lanes = (size == 4 ? 0xFFFF'FFFFU : (1U << (8 * size)) - 1) << shift;
  const std::uint32_t v = value << shift;
  switch (word) {
    case ICSR: write_icsr(v); return true;
    case AIRCR:
      if ((v >> 16) != aircr_vectkey) return true;  // without the key a write is ignored, as on the chip
      nvic_.set_prigroup(v >> 8 & 7U);
      if ((v & aircr_sysresetreq) != 0) {
        log_.add_once(reset_noticed_, now,
                      [&] { return "SCS: AIRCR SYSRESETREQ (a system reset) is not modelled: the run goes on"; });
      }
      return true;
    case SHPR1:
    case SHPR2:
    case SHPR3: {
      const unsigned first = shpr_first + (word - SHPR1);
      for (unsigned i = 0; i < 4; ++i) {
        if ((lanes >> (8 * i) & 0xFFU) != 0) nvic_.set_priority(first + i, static_cast<std::uint8_t>(v >> (8 * i)));
      }
      return true;
    }
    case SHCSR: write_shcsr(v); return true;
    case CFSR: registers_[CFSR] &= ~(v & lanes); return true;  // write one to clear
    case HFSR:
    case DFSR: registers_[word] &= ~v; return true;
    case STIR:
      nvic_.set_pending(exception::first_irq + (v & 0x1FFU), true);
      return true;
    case DEMCR: {
      const bool was = trace_enabled();
      registers_.store(DEMCR, v);
      if (trace_enabled() != was && on_trace_enable) on_trace_enable(trace_enabled(), now);
      return true;
    }
    default: return registers_.store(word, v);
  }
}

}  // namespace vboard
