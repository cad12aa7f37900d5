#include "exceptions.h"

#include <array>
#include <cstdio>

#include "diagnostic_text.h"

namespace vboard {

namespace {

constexpr std::uint32_t xpsr_thumb = 1U << 24;
constexpr std::uint32_t xpsr_aligned = 1U << 9;  // the stacked xPSR: SP was realigned by 4
constexpr std::uint32_t xpsr_it_ici = 0x0600'FC00;
constexpr std::uint32_t control_spsel = 1U << 1;
constexpr std::uint32_t control_fpca = 1U << 2;
constexpr std::uint32_t exc_return_thread = 1U << 3;
constexpr std::uint32_t exc_return_psp = 1U << 2;
constexpr std::uint32_t exc_return_basic_frame = 1U << 4;
constexpr std::size_t basic_words = 8;
constexpr std::size_t fp_words = 18;  // S0-S15, FPSCR, a reserved word

}  // namespace

ExceptionUnit::ExceptionUnit(Cpu& cpu, Nvic& nvic, SystemControlSpace& scb, std::uint32_t stack_begin,
                             std::uint32_t stack_end)
    : cpu_(cpu), nvic_(nvic), scb_(scb), stack_begin_(stack_begin), stack_end_(stack_end) {}

unsigned ExceptionUnit::current() const { return cpu_.reg(UC_ARM_REG_IPSR) & 0x1FFU; }

int ExceptionUnit::execution_priority(bool with_primask) const {
  int priority = nvic_.active_priority();
  static constexpr std::array<int, 3> masks{UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
  std::array<std::uint32_t, 3> m{};
  cpu_.regs(masks, m);
  const auto basepri = m[0] & 0xFFU;
  if (basepri != 0) priority = std::min(priority, nvic_.group_priority(static_cast<int>(basepri & Nvic::implemented_priority)));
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

bool ExceptionUnit::write_words(std::uint32_t address, const std::uint32_t* words, std::size_t count) {
  if (address < stack_begin_ || std::uint64_t{address} + 4 * count > stack_end_) return false;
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
  // IPSR, CONTROL, SP, xPSR, then the frame's R0-R3, R12, LR.
  static constexpr std::array<int, 10> state{UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP, UC_ARM_REG_XPSR,
                                             UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2, UC_ARM_REG_R3,
                                             UC_ARM_REG_R12,  UC_ARM_REG_LR};
  std::array<std::uint32_t, 10> r{};
  cpu_.regs(state, r);
  const bool thread = (r[0] & 0x1FFU) == 0;
  const auto control = r[1];
  const bool psp = thread && (control & control_spsel) != 0;
  const bool fp = (control & control_fpca) != 0;
  const std::size_t words = basic_words + (fp ? fp_words : 0);

  // The frame, 8-byte aligned below the active stack pointer.
  const std::uint32_t sp = r[2];
  std::uint32_t frame = sp - 4 * static_cast<std::uint32_t>(words);
  const bool realign = (frame & 4U) != 0;
  frame &= ~7U;
  const std::uint32_t xpsr = r[3];
  std::array<std::uint32_t, basic_words + fp_words> f{};
  std::copy(r.begin() + 4, r.end(), f.begin());
  f[6] = return_address & ~1U;
  f[7] = (xpsr | xpsr_thumb) & ~xpsr_aligned;
  if (realign) f[7] |= xpsr_aligned;
  if (fp) {
    for (unsigned i = 0; i < 16; ++i) f[basic_words + i] = cpu_.reg(UC_ARM_REG_S0 + static_cast<int>(i));
    f[basic_words + 16] = cpu_.reg(UC_ARM_REG_FPSCR);
  }
  if (!write_words(frame, f.data(), words)) {
    return Failure{ExitCode::stack_overflow, "stack overflow: exception " + std::to_string(number) +
                                                 " stacks its frame at " + hex32(frame) + ", outside SRAM (SP " +
                                                 hex32(sp) + ")"};
  }

  std::uint32_t exc_return = 0xFFFF'FFE1U;
  if (!fp) exc_return |= exc_return_basic_frame;
  if (thread) exc_return |= exc_return_thread;
  if (psp) exc_return |= exc_return_psp;

  cpu_.set_reg(UC_ARM_REG_SP, frame);
  // Handler mode runs on MSP: CONTROL.SPSEL reads 0 there, and the FP
  // context of the interrupted code is on its frame.
  if ((control & (control_spsel | control_fpca)) != 0) {
    cpu_.set_reg(UC_ARM_REG_CONTROL, control & ~(control_spsel | control_fpca));
  }
  nvic_.activate(number);
  static constexpr std::array<int, 3> entry{UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 3> values{((xpsr | xpsr_thumb) & ~(xpsr_it_ici | 0x1FFU)) | number, exc_return,
                                            handler & ~1U};
  cpu_.set_regs(entry, values);
  return std::nullopt;
}

std::optional<ExceptionUnit::Failure> ExceptionUnit::leave(std::uint32_t exc_return) {
  const unsigned number = current();
  const bool thread = (exc_return & exc_return_thread) != 0;
  const bool psp = (exc_return & exc_return_psp) != 0;
  const bool fp = (exc_return & exc_return_basic_frame) == 0;
  const std::uint32_t low = exc_return & 0xFFU;
  const bool valid_form = (exc_return | 0x1CU) == 0xFFFF'FFFDU && (low == 0xE1 || low == 0xE9 || low == 0xED ||
                                                                   low == 0xF1 || low == 0xF9 || low == 0xFD);
  if (number == 0 || !valid_form || !nvic_.active(number)) {
    return Failure{ExitCode::cpu_exception, "CPU exception: invalid exception return " + hex32(exc_return) +
                                                (number == 0 ? " in thread mode" : " from exception " + std::to_string(number))};
  }
  const std::uint32_t frame = psp ? cpu_.reg(UC_ARM_REG_PSP) : cpu_.reg(UC_ARM_REG_MSP);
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
  if ((f[7] & xpsr_aligned) != 0) after += 4;
  if (thread != ((f[7] & 0x1FFU) == 0)) {
    return Failure{ExitCode::cpu_exception, "CPU exception: exception return " + hex32(exc_return) +
                                                " to a frame whose IPSR is " + std::to_string(f[7] & 0x1FFU)};
  }

  nvic_.set_active(number, false);
  // The mode first, then the stack: the engine swaps r13 on a CONTROL.SPSEL
  // change in thread mode only.
  cpu_.set_reg(UC_ARM_REG_XPSR, (f[7] | xpsr_thumb) & ~xpsr_aligned);
  if (psp) {
    cpu_.set_reg(UC_ARM_REG_PSP, after);
  } else {
    cpu_.set_reg(UC_ARM_REG_MSP, after);
  }
  auto control = cpu_.reg(UC_ARM_REG_CONTROL) & ~(control_spsel | control_fpca);
  if (thread && psp) control |= control_spsel;
  if (fp) control |= control_fpca;
  cpu_.set_reg(UC_ARM_REG_CONTROL, control);
  static constexpr std::array<int, 7> frame_regs{UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};
  const std::array<std::uint32_t, 7> values{f[0], f[1], f[2], f[3], f[4], f[5], f[6] & ~1U};
  cpu_.set_regs(frame_regs, values);
  if (fp) {
    for (unsigned i = 0; i < 16; ++i) cpu_.set_reg(UC_ARM_REG_S0 + static_cast<int>(i), f[basic_words + i]);
    cpu_.set_reg(UC_ARM_REG_FPSCR, f[basic_words + 16]);
  }
  return std::nullopt;
}

}  // namespace vboard
