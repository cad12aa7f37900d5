#include "exceptions.h"

#include <array>
#include <cstdio>

#include "diagnostic_text.h"

namespace vboard {

namespace {

constexpr std::uint32_t xpsr_thumb = 1U << 24;
constexpr std::uint32_t xpsr_aligned = 1U << 9;  // the stacked xPSR: SP was realigned by 4
constexpr std::uint32_t xpsr_it_ici = 0x0600'FC00;
// CPSR as Unicorn shows it for an M-profile core: the xPSR's N Z C V Q,
// IT/ICI and GE bits in their places, T in bit 5, and bits of its own.
constexpr std::uint32_t cpsr_from_xpsr = 0xF80F'0000U | xpsr_it_ici;
constexpr std::uint32_t cpsr_thumb = 1U << 5;
constexpr std::uint32_t control_npriv = 1U << 0;
constexpr std::uint32_t control_spsel = 1U << 1;
constexpr std::uint32_t control_fpca = 1U << 2;
constexpr std::uint32_t exc_return_thread = 1U << 3;
constexpr std::uint32_t exc_return_psp = 1U << 2;
constexpr std::uint32_t exc_return_basic_frame = 1U << 4;
constexpr std::size_t basic_words = 8;
constexpr std::size_t fp_words = 18;  // S0-S15, FPSCR, a reserved word
constexpr std::array<int, 17> fp_context{
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,  UC_ARM_REG_S4,  UC_ARM_REG_S5,
    UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10, UC_ARM_REG_S11,
    UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR};

}  // namespace

ExceptionUnit::ExceptionUnit(Cpu& cpu, Nvic& nvic, SystemControlSpace& scb, std::uint32_t stack_begin,
                             std::uint32_t stack_end)
    : cpu_(cpu), nvic_(nvic), scb_(scb), stack_begin_(stack_begin), stack_end_(stack_end) {
  scb_.set_mask_priority([this] { return mask_priority(); });
}

ExceptionUnit::~ExceptionUnit() { scb_.set_mask_priority({}); }

int ExceptionUnit::mask_priority() const {
  static constexpr std::array<int, 2> masks{UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
  std::array<std::uint32_t, 2> m{};
  cpu_.regs(masks, m);
  if ((m[1] & 1U) != 0) return -1;
  const auto basepri = m[0] & Nvic::implemented_priority;
  return basepri != 0 ? nvic_.group_priority(static_cast<int>(basepri)) : Nvic::thread_priority;
}

unsigned ExceptionUnit::current() const { return cpu_.reg(UC_ARM_REG_IPSR) & 0x1FFU; }

int ExceptionUnit::execution_priority(bool with_primask) const {
  int priority = nvic_.active_priority();
  static constexpr std::array<int, 3> masks{UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
  std::array<std::uint32_t, 3> m{};
  cpu_.regs(masks, m);
  // Only BASEPRI's implemented bits count: 0x10 masks nothing.
  const auto basepri = m[0] & Nvic::implemented_priority;
  if (basepri != 0) priority = std::min(priority, nvic_.group_priority(static_cast<int>(basepri)));
  if (with_primask && (m[1] & 1U) != 0) priority = std::min(priority, 0);
  if ((m[2] & 1U) != 0) priority = std::min(priority, -1);
  return priority;
}

unsigned ExceptionUnit::preempting() const {
  const unsigned number = nvic_.highest_pending();
  if (number == 0) return 0;
  return nvic_.group_priority(nvic_.priority(number)) < execution_priority() ? number : 0;
}

bool ExceptionUnit::wakes() const {
  const unsigned number = nvic_.highest_pending();
  return number != 0 && nvic_.group_priority(nvic_.priority(number)) < execution_priority(false);
}

unsigned ExceptionUnit::route_fault(unsigned configurable) const {
  const int now = execution_priority();
  if (nvic_.enabled(configurable) && nvic_.group_priority(nvic_.priority(configurable)) < now) return configurable;
  return now > -1 ? exception::hard_fault : 0;
}

unsigned ExceptionUnit::route_synchronous(unsigned number) const {
  const int now = execution_priority();
  if (nvic_.group_priority(nvic_.priority(number)) < now) return number;
  return now > -1 ? exception::hard_fault : 0;
}

std::uint32_t ExceptionUnit::read_word(std::uint32_t address) const {
  std::array<std::uint8_t, 4> bytes{};
  if (!cpu_.read_memory(address, bytes)) return 0;
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool ExceptionUnit::fits(std::uint32_t address, std::size_t count) const {
  return address >= stack_begin_ && std::uint64_t{address} + 4 * count <= stack_end_;
}

bool ExceptionUnit::write_words(std::uint32_t address, const std::uint32_t* words, std::size_t count) {
  if (!fits(address, count)) return false;
  std::array<std::uint8_t, 4 * (basic_words + fp_words)> bytes{};
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  cpu_.write_memory(address, std::span<const std::uint8_t>(bytes.data(), 4 * count));
  return true;
}

std::optional<ExceptionUnit::Failure> ExceptionUnit::enter(unsigned number, std::uint32_t return_address) {
  const std::uint32_t vector_address = scb_.vector_table() + 4 * number;
  const std::uint32_t handler = read_word(vector_address);
  if (handler == 0 || (handler & 1U) == 0) {
    return Failure{ExitCode::bad_vector, "bad vector: exception " + std::to_string(number) + " taken to vector " +
                                             hex32(handler) + " at " + hex32(vector_address) +
                                             (handler == 0 ? " (no handler)" : " (no Thumb bit)")};
  }
  // IPSR, CONTROL, SP, xPSR, then the frame's R0-R3, R12, LR; CPSR.
  static constexpr std::array<int, 11> state{UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP,  UC_ARM_REG_XPSR,
                                             UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                             UC_ARM_REG_R12,  UC_ARM_REG_LR,      UC_ARM_REG_CPSR};
  std::array<std::uint32_t, 11> r{};
  cpu_.regs(state, r);
  const bool thread = (r[0] & 0x1FFU) == 0;
  const auto control = r[1];
  const bool psp = thread && (control & control_spsel) != 0;
  const bool fp = (control & control_fpca) != 0;
  const std::size_t words = basic_words + (fp ? fp_words : 0);

  // The frame below the active stack pointer, 8-byte aligned with
  // CCR.STKALIGN (its reset value), else as SP is (4).
  const std::uint32_t sp = r[2];
  std::uint32_t frame = sp - 4 * static_cast<std::uint32_t>(words);
  const bool realign = scb_.stack_aligned_8() && (frame & 4U) != 0;
  if (realign) frame &= ~7U;
  const std::uint32_t xpsr = r[3];
  std::array<std::uint32_t, basic_words + fp_words> f{};
  std::copy(r.begin() + 4, r.begin() + 10, f.begin());
  f[6] = return_address & ~1U;
  f[7] = (xpsr | xpsr_thumb) & ~xpsr_aligned;
  if (realign) f[7] |= xpsr_aligned;
  // With FPCCR.LSPEN the FP part is only reserved: the handler's first FP
  // instruction saves it (save_lazy_fp()), or the return discards it.
  const bool lazy = fp && scb_.lazy_stacking();
  if (fp && !lazy) cpu_.regs(fp_context, std::span<std::uint32_t>(f.data() + basic_words, fp_context.size()));
  if (!fits(frame, words) || !write_words(frame, f.data(), lazy ? basic_words : words)) {
    return Failure{ExitCode::stack_overflow, "stack overflow: exception " + std::to_string(number) +
                                                 " stacks its frame at " + hex32(frame) + ", outside SRAM (SP " +
                                                 hex32(sp) + ")"};
  }

  std::uint32_t exc_return = 0xFFFF'FFE1U;
  if (!fp) exc_return |= exc_return_basic_frame;
  if (thread) exc_return |= exc_return_thread;
  if (psp) exc_return |= exc_return_psp;

  if (lazy) {
    const int now = execution_priority();
    const auto ready = [&](unsigned n) {
      return nvic_.enabled(n) && nvic_.group_priority(nvic_.priority(n)) < now;
    };
    std::uint32_t bits = 0;
    if (thread) bits |= fpccr::thread;
    if (thread && (control & control_npriv) != 0) bits |= fpccr::user;
    if (now > -1) bits |= fpccr::hfrdy;
    if (ready(exception::mem_manage)) bits |= fpccr::mmrdy;
    if (ready(exception::bus_fault)) bits |= fpccr::bfrdy;
    scb_.reserve_fp_frame(frame + 4 * basic_words, bits);
  }

  nvic_.activate(number);
  // Handler mode runs on MSP: CONTROL.SPSEL reads 0 there, and the FP
  // context of the interrupted code is on its frame; nPRIV stays. SP, then
  // CONTROL, then the mode, in one call: the engine swaps r13 on a change of
  // SPSEL in thread mode only, and takes CONTROL from privileged code only.
  // CPSR last, as it reads now: its write has the engine work out the mode
  // afresh (Cpu::set_reg), for the same call.
  const std::uint32_t handler_control = control & ~(control_spsel | control_fpca);
  const std::uint32_t handler_xpsr = ((xpsr | xpsr_thumb) & ~(xpsr_it_ici | 0x1FFU)) | number;
  const std::uint32_t cpsr = (r[10] & ~xpsr_it_ici) | cpsr_thumb;
  if (handler_control == control) {
    static constexpr std::array<int, 5> entry{UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC,
                                              UC_ARM_REG_CPSR};
    cpu_.set_regs(entry, std::array<std::uint32_t, 5>{frame, handler_xpsr, exc_return, handler & ~1U, cpsr});
  } else if (!thread || (control & control_npriv) == 0) {
    static constexpr std::array<int, 6> entry{UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR,
                                              UC_ARM_REG_LR, UC_ARM_REG_PC,      UC_ARM_REG_CPSR};
    cpu_.set_regs(entry,
                  std::array<std::uint32_t, 6>{frame, handler_control, handler_xpsr, exc_return, handler & ~1U, cpsr});
  } else {
    // From unprivileged thread mode: nPRIV is cleared from handler mode,
    // SPSEL in thread mode, and nPRIV set again from handler mode.
    static constexpr std::array<int, 10> entry{UC_ARM_REG_XPSR,    UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR,
                                               UC_ARM_REG_SP,      UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR,
                                               UC_ARM_REG_CONTROL, UC_ARM_REG_LR,      UC_ARM_REG_PC,
                                               UC_ARM_REG_CPSR};
    cpu_.set_regs(entry, std::array<std::uint32_t, 10>{handler_xpsr, control & ~control_npriv, xpsr, frame,
                                                       handler_control & ~control_npriv, handler_xpsr, handler_control,
                                                       exc_return, handler & ~1U, cpsr});
  }
  return std::nullopt;
}

unsigned ExceptionUnit::tail_chain(std::uint32_t exc_return) {
  static constexpr std::array<int, 6> state{UC_ARM_REG_IPSR,     UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK,
                                            UC_ARM_REG_FAULTMASK, UC_ARM_REG_XPSR,   UC_ARM_REG_CPSR};
  std::array<std::uint32_t, 6> r{};
  if (!nvic_.any_pending()) return 0;  // the common case, without sorting what is pending
  const unsigned next = nvic_.highest_pending();
  if (next == 0) return 0;
  cpu_.regs(state, r);
  const unsigned number = r[0] & 0x1FFU;
  const std::uint32_t low = exc_return & 0xFFU;
  const bool valid_form = (exc_return | 0x1CU) == 0xFFFF'FFFDU && (low == 0xE1 || low == 0xE9 || low == 0xED ||
                                                                   low == 0xF1 || low == 0xF9 || low == 0xFD);
  if (number == 0 || !valid_form || !nvic_.active(number)) return 0;  // leave() reports it
  // The execution priority it would return to: FAULTMASK is cleared by
  // every return but NMI's.
  int after = nvic_.active_priority(number);
  if (const auto basepri = r[1] & Nvic::implemented_priority; basepri != 0) {
    after = std::min(after, nvic_.group_priority(static_cast<int>(basepri)));
  }
  if ((r[2] & 1U) != 0) after = std::min(after, 0);
  const bool faultmask = number == exception::nmi && (r[3] & 1U) != 0;
  if (faultmask) after = std::min(after, -1);
  if (nvic_.group_priority(nvic_.priority(next)) >= after) return 0;
  const std::uint32_t handler = read_word(scb_.vector_table() + 4 * next);
  if (handler == 0 || (handler & 1U) == 0) return 0;  // enter() reports it, after the return

  nvic_.set_active(number, false);
  // A level still high pends its line again, which may now come first.
  const unsigned taken = nvic_.highest_pending();
  nvic_.activate(taken);
  const std::uint32_t entry = read_word(scb_.vector_table() + 4 * taken);
  if (entry == 0 || (entry & 1U) == 0) {
    nvic_.set_active(taken, false);
    nvic_.set_pending(taken, true);
    nvic_.set_active(number, true);
    return 0;
  }
  // The handler starts without the FP context as after any entry; the
  // frame and so EXC_RETURN stay as they are.
  const std::uint32_t control = cpu_.reg(UC_ARM_REG_CONTROL) & ~control_fpca;
  const std::uint32_t handler_xpsr = ((r[4] | xpsr_thumb) & ~(xpsr_it_ici | 0x1FFU)) | taken;
  const std::uint32_t cpsr = (r[5] & ~xpsr_it_ici) | cpsr_thumb;
  static constexpr std::array<int, 6> regs{UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR,
                                           UC_ARM_REG_LR,        UC_ARM_REG_PC,      UC_ARM_REG_CPSR};
  cpu_.set_regs(regs, std::array<std::uint32_t, 6>{faultmask ? 1U : 0U, control, handler_xpsr, exc_return,
                                                   entry & ~1U, cpsr});
  return taken;
}

std::optional<ExceptionUnit::Failure> ExceptionUnit::leave(std::uint32_t exc_return) {
  const bool thread = (exc_return & exc_return_thread) != 0;
  const bool psp = (exc_return & exc_return_psp) != 0;
  // IPSR, CONTROL, the stack the frame is on (SP is MSP in handler mode), CPSR.
  const std::array<int, 4> state{UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP,
                                 UC_ARM_REG_CPSR};
  std::array<std::uint32_t, 4> r{};
  cpu_.regs(state, r);
  const unsigned number = r[0] & 0x1FFU;
  const bool fp = (exc_return & exc_return_basic_frame) == 0;
  const std::uint32_t low = exc_return & 0xFFU;
  const bool valid_form = (exc_return | 0x1CU) == 0xFFFF'FFFDU && (low == 0xE1 || low == 0xE9 || low == 0xED ||
                                                                   low == 0xF1 || low == 0xF9 || low == 0xFD);
  if (number == 0 || !valid_form || !nvic_.active(number)) {
    return Failure{ExitCode::cpu_exception, "CPU exception: invalid exception return " + hex32(exc_return) +
                                                (number == 0 ? " in thread mode" : " from exception " + std::to_string(number))};
  }
  const std::uint32_t frame = r[2];
  const std::size_t words = basic_words + (fp ? fp_words : 0);
  if (frame < stack_begin_ || std::uint64_t{frame} + 4 * words > stack_end_) {
    return Failure{ExitCode::stack_overflow, "stack overflow: exception return unstacks its frame at " +
                                                 hex32(frame) + ", outside SRAM"};
  }
  std::array<std::uint32_t, basic_words + fp_words> f{};
  std::array<std::uint8_t, 4 * (basic_words + fp_words)> bytes{};
  cpu_.read_memory(frame, std::span<std::uint8_t>(bytes.data(), 4 * words));  // one call: each looks up the map
  for (std::size_t i = 0; i < words; ++i) {
    f[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 | std::uint32_t{bytes[4 * i + 2]} << 16 |
           std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  std::uint32_t after = frame + 4 * static_cast<std::uint32_t>(words);
  if ((f[7] & xpsr_aligned) != 0 && scb_.stack_aligned_8()) after += 4;
  if (thread != ((f[7] & 0x1FFU) == 0)) {
    return Failure{ExitCode::cpu_exception, "CPU exception: exception return " + hex32(exc_return) +
                                                " to a frame whose IPSR is " + std::to_string(f[7] & 0x1FFU)};
  }

  nvic_.set_active(number, false);
  const std::uint32_t xpsr = (f[7] | xpsr_thumb) & ~xpsr_aligned;
  auto control = r[1] & ~(control_spsel | control_fpca);
  if (thread && psp) control |= control_spsel;
  if (fp) control |= control_fpca;
  const int stack = psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
  const std::uint32_t cpsr = (r[3] & ~cpsr_from_xpsr) | (xpsr & cpsr_from_xpsr) | cpsr_thumb;
  // FAULTMASK cleared (on any return but NMI's: the batch then starts after
  // it), the mode (with the APSR's GE bits), then the stack, then CONTROL,
  // in one call: the engine swaps r13 on a change of SPSEL in thread mode
  // only, and takes the masks, the stack pointers and CONTROL from
  // privileged code only. CPSR last, as it will read: see enter().
  const std::size_t from = number == exception::nmi ? 1 : 0;
  constexpr std::uint32_t faultmask = 0;
  if (!thread || (control & control_npriv) == 0) {
    const std::array<int, 12> frame_regs{UC_ARM_REG_FAULTMASK, UC_ARM_REG_XPSR_NZCVQG, stack,         UC_ARM_REG_CONTROL,
                                         UC_ARM_REG_R0,        UC_ARM_REG_R1,          UC_ARM_REG_R2, UC_ARM_REG_R3,
                                         UC_ARM_REG_R12,       UC_ARM_REG_LR,          UC_ARM_REG_PC, UC_ARM_REG_CPSR};
    const std::array<std::uint32_t, 12> values{faultmask, xpsr, after, control, f[0], f[1], f[2], f[3],
                                               f[4],      f[5], f[6] & ~1U, cpsr};
    cpu_.set_regs(std::span(frame_regs).subspan(from), std::span(values).subspan(from));
  } else {
    // To unprivileged thread mode: nPRIV is cleared here in handler mode,
    // and set again once SPSEL is.
    const std::array<int, 14> frame_regs{UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR_NZCVQG, stack,
                                         UC_ARM_REG_CONTROL,   UC_ARM_REG_CONTROL, UC_ARM_REG_R0,          UC_ARM_REG_R1,
                                         UC_ARM_REG_R2,        UC_ARM_REG_R3,      UC_ARM_REG_R12,         UC_ARM_REG_LR,
                                         UC_ARM_REG_PC,        UC_ARM_REG_CPSR};
    const std::array<std::uint32_t, 14> values{faultmask, r[1] & ~control_npriv, xpsr, after, control & ~control_npriv,
                                               control,   f[0], f[1], f[2], f[3], f[4], f[5], f[6] & ~1U, cpsr};
    cpu_.set_regs(std::span(frame_regs).subspan(from), std::span(values).subspan(from));
  }
  // An FP part never saved holds nothing: the registers are still the interrupted code's.
  if (fp && scb_.lazy_save_pending()) {
    scb_.end_lazy_save();
  } else if (fp) {
    cpu_.set_regs(fp_context, std::span<const std::uint32_t>(f.data() + basic_words, fp_context.size()));
  }
  return std::nullopt;
}

std::optional<ExceptionUnit::Failure> ExceptionUnit::save_lazy_fp() {
  const std::uint32_t area = scb_.fpcar();
  std::array<std::uint32_t, fp_context.size()> context{};
  cpu_.regs(fp_context, context);
  if (!write_words(area, context.data(), context.size())) {
    return Failure{ExitCode::stack_overflow,
                   "stack overflow: the lazy FP save writes at FPCAR " + hex32(area) + ", outside SRAM"};
  }
  scb_.end_lazy_save();
  return std::nullopt;
}

}  // namespace vboard
