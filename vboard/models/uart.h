// UART0 (0x4000C000): the transmitter as a holding register (FIFO with FEN)
// in front of a shift register timed to the quarter of a system clock, the
// receive holding register, and the divisor that latches on UARTLCRH writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class Uart final : public Peripheral {
 public:
  Uart();

  std::string_view name() const override { return "UART0"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::optional<std::uint32_t> read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  void advance(Ticks now) override;
  // When the frame in flight ends (its last stop bit), or never.
  Ticks next_event() const override { return shifting_ ? frame_end_ : never; }

  void reset();

  // A byte whose stop bit arrived at `now`.
  void receive(std::uint8_t byte, Ticks now);

  bool enabled() const;              // UARTEN
  bool transmitter_enabled() const;  // UARTEN and TXE: a frame can start
  bool receiver_enabled() const;     // UARTEN and RXE
  // From the divisor latched by the last UARTLCRH write; 0 while it is below 1.
  double baud() const;
  double bit_ticks() const;
  // The frame format UARTLCRH selects now.
  unsigned frame_bits() const;  // start + data + parity + stop
  unsigned data_bits() const;
  unsigned stop_bits() const;
  bool parity_enabled() const;

  const std::vector<Notice>& notices() const { return log_.entries(); }

  // A frame started shifting: `start` and `end` (the end of its last stop
  // bit) are rounded up to clock edges from exact fractional times.
  std::function<void(std::uint8_t byte, Ticks start, Ticks end)> on_transmit;

 private:
  // Up to 16 bytes; with FEN clear only the first place is used.
  class ByteQueue {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void push(std::uint8_t byte) {
      bytes_[(head_ + count_) % bytes_.size()] = byte;
      ++count_;
    }
    std::uint8_t pop() {
      const auto byte = bytes_[head_];
      head_ = (head_ + 1) % bytes_.size();
      --count_;
      return byte;
    }
    void clear() { head_ = count_ = 0; }

   private:
    std::array<std::uint8_t, 16> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  // Exact times are counted in eighths of a system clock: a bit lasts
  // divisor64 / 4 clocks (HSE clear) or divisor64 / 8 (HSE set),
  // divisor64 = IBRD * 64 + FBRD.
  static constexpr std::uint64_t eighths = 8;

  std::size_t capacity() const;
  std::uint32_t flags() const;
  std::uint64_t bit_eighths() const;
  void transmit(std::uint8_t byte, Ticks now);
  void start_frame(std::uint64_t start_eighths);
  void update_interrupt_levels();

  RegisterFile<15> registers_;
  NoticeLog log_;
  ByteQueue tx_;
  ByteQueue rx_;
  std::uint32_t latched_divisor64_ = 0;
  bool shifting_ = false;
  std::uint64_t frame_end_eighths_ = 0;
  Ticks frame_end_ = never;
  std::uint8_t last_received_ = 0;
  bool tx_at_level_ = true;  // the transmit side at or below its interrupt level
  bool rx_at_level_ = false;
  bool zero_divisor_noticed_ = false;
};

}  // namespace vboard
