// UART0..UART7 (0x4000C000 + n x 0x1000): the transmitter's holding register
// (16-deep FIFO with FEN) in front of a shift register timed from the baud
// clock (the system clock, or the PIOSC with UARTCC 0x5), the receiver's
// likewise, the divisor that latches on UARTLCRH writes, and the TX, RX and
// receive time-out interrupts with their FIFO levels and EOT. Clearing FEN
// flushes the transmit FIFO; UARTDR reads a byte with its OE bit (framing,
// parity and break errors are not modelled and read 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clocks.h"
#include "interrupts.h"
#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"
#include "scheduler.h"

namespace vboard {

class Uart final : public Peripheral {
 public:
  static constexpr unsigned count = 8;
  static constexpr std::uint32_t base(unsigned index) { return 0x4000'C000 + index * 0x1000; }
  // The interrupt lines of UART0..UART7.
  static constexpr std::array<unsigned, count> irqs{5, 6, 33, 59, 60, 61, 62, 63};

  // `index` 0..7 (std::invalid_argument otherwise).
  Uart(unsigned index, Scheduler& scheduler, Clocks& clocks, InterruptLine irq = {});

  using Peripheral::read;
  using Peripheral::write;
  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool steady_read(std::uint32_t offset, std::uint32_t value) const override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  // A byte whose stop bit arrived at `now`.
  void receive(std::uint8_t byte, Ticks now);

  bool enabled() const;              // UARTEN
  bool transmitter_enabled() const;  // UARTEN and TXE: a frame can start
  // A frame on the line, or one that can start: the transmitter has work left.
  bool transmitting() const { return shifting_ || (!tx_.empty() && transmitter_enabled()); }
  bool receiver_enabled() const;     // UARTEN and RXE
  // From the divisor latched by the last UARTLCRH write and the baud clock
  // now; 0 while the divisor is below 1.
  double baud() const;
  double bit_ticks() const;
  // One frame of the current format, which paces bytes typed into the
  // receiver; 8N1 at 9600 baud while the divisor gives none.
  Ticks frame_ticks() const;
  // The frame format UARTLCRH selects now.
  unsigned frame_bits() const;  // start + data + parity + stop
  unsigned data_bits() const;
  unsigned stop_bits() const;
  bool parity_enabled() const;

  const std::vector<Notice>& notices() const { return log_.entries(); }

  // A frame started shifting: `start` and `end` (the end of its last stop
  // bit) are rounded up to clock edges from exact fractional times.
  std::function<void(std::uint8_t byte, Ticks start, Ticks end)> on_transmit;
  // A frame from the host started on the receive line (its byte enters with
  // receive() when the frame ends): the line's driver tells, for the dump.
  std::function<void(std::uint8_t byte, Ticks start)> on_receive_line;

 private:
  // Up to 16 entries; with FEN clear only the first place is used. An entry
  // is a byte, and on the receive side its error bits 11:8 as UARTDR reads them.
  class ByteQueue {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void push(std::uint16_t entry) {
      bytes_[(head_ + count_) % bytes_.size()] = entry;
      ++count_;
    }
    std::uint16_t pop() {
      const auto byte = bytes_[head_];
      head_ = (head_ + 1) % bytes_.size();
      --count_;
      return byte;
    }
    void clear() { head_ = count_ = 0; }

   private:
    std::array<std::uint16_t, 16> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  // Exact times are counted in eighths of a tick: a bit lasts divisor64 x
  // the baud clock's period / 4 (HSE clear) or / 8 (HSE set), with
  // divisor64 = IBRD x 64 + FBRD.
  static constexpr std::uint64_t eighths = 8;

  // After every change of what the timing and the interrupt levels derive
  // from (UARTLCRH, UARTCTL, UARTIFLS, UARTCC, the system clock): the per-byte
  // path reads them from here.
  void update_format();
  std::size_t capacity() const { return capacity_; }
  std::uint32_t flags() const;
  std::uint64_t bit_eighths() const { return bit_eighths_; }
  // An exact time: whole ticks and eighths.
  struct Exact {
    Ticks ticks;
    unsigned eighths;
  };
  static Exact later(Exact time, std::uint64_t eighths_later);
  Ticks to_edge(Ticks time) const;
  Ticks to_edge(Exact time) const;
  void transmit(std::uint8_t byte, Ticks now);
  // The next byte waiting, if the transmitter is free and may send: on the
  // first baud clock edge at or after `earliest`, its end timed from that
  // edge or, `back_to_back` after the frame before, from `earliest` (that
  // frame's exact end), so that back-to-back frames add no rounding.
  void start_frame(Exact earliest, bool back_to_back = false);
  // Out of line: building a notice's text would give the per-byte path a large stack frame.
  [[gnu::cold, gnu::noinline]] void notice_lost(std::uint8_t byte, Ticks now);
  [[gnu::cold, gnu::noinline]] void notice_no_divisor(Ticks now);
  [[gnu::cold, gnu::noinline]] void notice_reserved_clock(std::uint32_t cs, Ticks now);
  void frame_ended();
  void arm_receive_timeout(Ticks now);
  // After every change of what it reads (the queues, UARTLCRH, UARTIFLS,
  // UARTCTL, UARTRIS, UARTIM); a second call with none between changes nothing.
  void update_interrupt_levels();
  // The same where only the transmit queue or TXRIS changed: the per-byte path.
  void update_transmit_interrupt();

  std::string name_;
  Clocks& clocks_;
  InterruptLine irq_;
  RegisterFile<30> registers_;
  NoticeLog log_;
  ByteQueue tx_;
  ByteQueue rx_;
  Event frame_end_event_;
  Event receive_timeout_;
  std::uint32_t latched_divisor64_ = 0;
  // Kept by update_format().
  Ticks baud_period_ = 0;  // of the baud clock: UARTCC's choice, followed on clock changes
  std::uint64_t bit_eighths_ = 0;
  std::uint64_t frame_eighths_ = 0;
  std::size_t capacity_ = 1;
  std::size_t tx_level_ = 0;  // the transmit side is at its level with this many bytes or fewer
  std::size_t rx_level_ = 1;  // the receive side with this many or more
  bool shifting_ = false;
  Exact frame_end_{0, 0};  // of the frame in flight, exactly
  std::uint16_t last_received_ = 0;  // with its error bits
  bool overrun_pending_ = false;      // a byte was lost: the next one into the receive FIFO carries OE
  bool tx_at_level_ = true;  // the transmit side at or below its interrupt level
  bool rx_at_level_ = false;
  bool zero_divisor_noticed_ = false;
  bool clock_noticed_ = false;
};

}  // namespace vboard
