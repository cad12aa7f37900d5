// The Cortex-M4's system control block and FPU registers in the system
// control space (0xE000E000): CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3,
// SHCSR, the fault status and address registers, the feature (ID) registers,
// CPACR, DEMCR, STIR, FPCCR and MVFR0/1.
// The exception state behind ICSR, SHPR and SHCSR is the NVIC's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "notice_log.h"
#include "nvic.h"
#include "peripheral.h"
#include "register_file.h"

namespace vboard {

// CFSR bits, by the data sheet's names (MMFSR, BFSR and UFSR in one word).
namespace cfsr {
inline constexpr std::uint32_t iaccviol = 1U << 0;
inline constexpr std::uint32_t daccviol = 1U << 1;
inline constexpr std::uint32_t mmarvalid = 1U << 7;
inline constexpr std::uint32_t ibuserr = 1U << 8;
inline constexpr std::uint32_t preciserr = 1U << 9;
inline constexpr std::uint32_t impreciserr = 1U << 10;
inline constexpr std::uint32_t stkerr = 1U << 12;
inline constexpr std::uint32_t bfarvalid = 1U << 15;
inline constexpr std::uint32_t undefinstr = 1U << 16;
inline constexpr std::uint32_t invstate = 1U << 17;
inline constexpr std::uint32_t invpc = 1U << 18;
inline constexpr std::uint32_t nocp = 1U << 19;
inline constexpr std::uint32_t unaligned = 1U << 24;
inline constexpr std::uint32_t divbyzero = 1U << 25;
}  // namespace cfsr

namespace fpccr {
inline constexpr std::uint32_t lspact = 1U << 0;
inline constexpr std::uint32_t user = 1U << 1;
inline constexpr std::uint32_t thread = 1U << 3;
inline constexpr std::uint32_t hfrdy = 1U << 4;
inline constexpr std::uint32_t mmrdy = 1U << 5;
inline constexpr std::uint32_t bfrdy = 1U << 6;
inline constexpr std::uint32_t monrdy = 1U << 8;
inline constexpr std::uint32_t lspen = 1U << 30;
inline constexpr std::uint32_t aspen = 1U << 31;
}  // namespace fpccr

namespace hfsr {
inline constexpr std::uint32_t vecttbl = 1U << 1;
inline constexpr std::uint32_t forced = 1U << 30;
inline constexpr std::uint32_t debugevt = 1U << 31;
}  // namespace hfsr

class SystemControlSpace final : public Peripheral {
 public:
  static constexpr std::uint32_t cpuid = 0x410F'C241;  // Cortex-M4 r0p1
  static constexpr std::uint32_t fpccr_reset = 0xC000'0000;  // ASPEN and LSPEN: lazy stacking
  static constexpr std::size_t register_count = 40;

  // DEMCR.TRCENA changed, at `now`: the DWT and the ITM run only with it set.
  std::function<void(bool enabled, Ticks now)> on_trace_enable;

  explicit SystemControlSpace(Nvic& nvic);

  std::string_view name() const override { return "SCS"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset & ~3U); }
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks now) override { return read(offset, 4, now); }
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override { return write(offset, value, 4, now); }
  // SHPR1-3 and CFSR also take bytes and halfwords.
  ReadValue read(std::uint32_t offset, unsigned size, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) override;

  void reset();

  // CP10 and CP11 (CPACR bits 20..23) both at privileged (0b01) or full
  // (0b11) access. Privileged suffices: with no OS the firmware runs
  // privileged throughout. 0b10 is reserved and fields that differ are
  // unpredictable on the core; both count as no access.
  bool fpu_access_granted() const;

  std::uint32_t vector_table() const;
  bool divide_by_zero_traps() const;
  bool unaligned_traps() const;  // CCR UNALIGN_TRP
  bool stack_aligned_8() const;  // CCR STKALIGN
  // FPCCR: LSPEN (lazy stacking), ASPEN (FP instructions set CONTROL.FPCA),
  // LSPACT (an FP frame reserved, its registers not yet saved, at FPCAR).
  bool lazy_stacking() const;
  bool automatic_fp_state() const;
  bool lazy_save_pending() const;
  // LSPACT set or ASPEN clear: FP instructions need a look.
  bool fp_state_watched() const;
  std::uint32_t fpcar() const;
  // Entry reserved an FP frame: LSPACT, FPCAR, and the USER, THREAD and
  // xRDY bits (each: that handler could preempt) as the core sets them.
  void reserve_fp_frame(std::uint32_t fp_area, std::uint32_t ready_bits);
  void end_lazy_save();  // LSPACT cleared: saved, or the return discarded the frame's FP part
  // The priority that BASEPRI and FAULTMASK (the core's) mask from; none set: no masking.
  void set_mask_priority(std::function<int()> source) { mask_priority_ = std::move(source); }
  bool sleep_on_exit() const;
  bool send_event_on_pending() const;
  bool trace_enabled() const;  // DEMCR.TRCENA
  // Sets CFSR bits; an address goes to MMFAR or BFAR with its valid bit.
  void record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> address = std::nullopt);
  void record_hard_fault(std::uint32_t hfsr_bits);
  std::uint32_t cfsr() const;
  std::uint32_t hfsr() const;

  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;
  void write_icsr(std::uint32_t value);
  void write_shcsr(std::uint32_t value);
  std::uint32_t shpr(std::uint32_t offset) const;

  Nvic& nvic_;
  RegisterFile<register_count> registers_;
  NoticeLog log_;
  bool reset_noticed_ = false;
  std::function<int()> mask_priority_;
};

}  // namespace vboard
