// The instrumentation trace macrocell (0xE0000000): the 32 stimulus ports,
// TER, TPR, TCR and the lock access register. What firmware writes to
// stimulus port 0 (printf over SWO) goes to the host raw, a byte at a time
// in little-endian order for a halfword or word; the other ports' writes are
// dropped with a notice. The SWO line itself (its baud rate, the packets'
// framing) is not modelled: a byte goes out when it is written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "notice_log.h"
#include "peripheral.h"

namespace vboard {

class Itm final : public Peripheral {
 public:
  static constexpr std::uint32_t base = 0xE000'0000;
  static constexpr std::uint32_t size = 0x1000;
  static constexpr unsigned ports = 32;
  static constexpr std::uint32_t lock_key = 0xC5AC'CE55;
  static constexpr std::uint32_t lsr_locked = 0x3;  // SLI (a lock is there), SLK (locked)

  // Each byte written to an enabled stimulus port 0, at its time; none: dropped with a notice.
  std::function<void(std::uint8_t byte, Ticks now)> on_port0;

  Itm();

  std::string_view name() const override { return "ITM"; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override;
  ReadValue read(std::uint32_t offset, Ticks now) override { return read(offset, 4, now); }
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override { return write(offset, value, 4, now); }
  // The stimulus ports also take bytes and halfwords.
  ReadValue read(std::uint32_t offset, unsigned size, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, unsigned size, Ticks now) override;

  void reset();
  // DEMCR.TRCENA: without it the ITM takes no stimulus.
  void set_trace_enabled(bool enabled) { trace_enabled_ = enabled; }
  bool port_enabled(unsigned port) const;

  const std::vector<Notice>& notices() const { return log_.entries(); }

 private:
  bool locked() const { return (lsr_ & 0x2U) != 0; }

  bool trace_enabled_ = false;
  std::uint32_t ter_ = 0;
  std::uint32_t tpr_ = 0;
  std::uint32_t tcr_ = 0;
  std::uint32_t lsr_ = lsr_locked;
  NoticeLog log_;
  std::array<bool, ports> port_noticed_{};
  bool unheard_noticed_ = false;
  bool locked_noticed_ = false;
  bool privilege_noticed_ = false;
};

}  // namespace vboard
