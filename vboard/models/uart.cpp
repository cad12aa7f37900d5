#include "uart.h"

#include <algorithm>

namespace vboard {

namespace {

enum : std::uint32_t {
  UARTDR = 0x000,
  UARTRSR = 0x004,  // UARTECR when written
  UARTFR = 0x018,
  UARTILPR = 0x020,
  UARTIBRD = 0x024,
  UARTFBRD = 0x028,
  UARTLCRH = 0x02C,
  UARTCTL = 0x030,
  UARTIFLS = 0x034,
  UARTIM = 0x038,
  UARTRIS = 0x03C,
  UARTMIS = 0x040,
  UARTICR = 0x044,
  UARTDMACTL = 0x048,
  UARTCC = 0xFC8,
};

// UARTIM/UARTRIS/UARTICR: CTS, RX, TX, RT, FE, PE, BE, OE, 9BIT.
constexpr std::uint32_t interrupts = 0x17F2;

const std::array<Register, 15> table{{
    {UARTDR, "UARTDR", 0, 0},
    {UARTRSR, "UARTRSR", 0, 0},
    {UARTFR, "UARTFR", 0x90, 0},
    {UARTILPR, "UARTILPR", 0, 0xFF},
    {UARTIBRD, "UARTIBRD", 0, 0xFFFF},
    {UARTFBRD, "UARTFBRD", 0, 0x3F},
    {UARTLCRH, "UARTLCRH", 0, 0xFF},
    {UARTCTL, "UARTCTL", 0x300, 0xCBBF},
    {UARTIFLS, "UARTIFLS", 0x12, 0x3F},
    {UARTIM, "UARTIM", 0, interrupts},
    {UARTRIS, "UARTRIS", 0, 0},
    {UARTMIS, "UARTMIS", 0, 0},
    {UARTICR, "UARTICR", 0, 0},
    {UARTDMACTL, "UARTDMACTL", 0, 0x7},
    {UARTCC, "UARTCC", 0, 0xF},
}};

constexpr std::uint32_t ctl_uarten = 1U << 0;
constexpr std::uint32_t ctl_hse = 1U << 5;
constexpr std::uint32_t ctl_txe = 1U << 8;
constexpr std::uint32_t ctl_rxe = 1U << 9;

constexpr std::uint32_t lcrh_pen = 1U << 1;
constexpr std::uint32_t lcrh_stp2 = 1U << 3;
constexpr std::uint32_t lcrh_fen = 1U << 4;
constexpr unsigned lcrh_wlen_shift = 5;

constexpr std::uint32_t fr_busy = 1U << 3;
constexpr std::uint32_t fr_rxfe = 1U << 4;
constexpr std::uint32_t fr_txff = 1U << 5;
constexpr std::uint32_t fr_rxff = 1U << 6;
constexpr std::uint32_t fr_txfe = 1U << 7;

constexpr std::uint32_t rsr_oe = 1U << 3;

constexpr std::uint32_t ris_rx = 1U << 4;
constexpr std::uint32_t ris_tx = 1U << 5;
constexpr std::uint32_t ris_oe = 1U << 10;

constexpr std::size_t fifo_depth = 16;
// UARTIFLS level codes 0..4: 1/8, 1/4, 1/2, 3/4 and 7/8 of the FIFO.
constexpr std::array<std::size_t, 5> fifo_levels{2, 4, 8, 12, 14};

std::size_t fifo_level(std::uint32_t code) { return fifo_levels[std::min<std::uint32_t>(code, 4)]; }

// The baud generator runs on the system clock, at reset the PIOSC: frames
// start and end on its edges.
constexpr Ticks clock_period = piosc_period;

// Eighths of a clock to ticks, rounded up to the next clock edge.
Ticks ceil_ticks(std::uint64_t eighths) { return (eighths + 7) / 8 * clock_period; }

// A time to eighths of a clock, rounded up to the next clock edge.
std::uint64_t to_eighths(Ticks time) { return (time / clock_period + (time % clock_period != 0 ? 1 : 0)) * 8; }

}  // namespace

Uart::Uart() : registers_(table) {}

void Uart::reset() {
  registers_.reset();
  tx_.clear();
  rx_.clear();
  latched_divisor64_ = 0;
  shifting_ = false;
  frame_end_ = never;
  last_received_ = 0;
  tx_at_level_ = true;
  rx_at_level_ = false;
}

bool Uart::enabled() const { return (registers_[UARTCTL] & ctl_uarten) != 0; }
bool Uart::transmitter_enabled() const { return enabled() && (registers_[UARTCTL] & ctl_txe) != 0; }
bool Uart::receiver_enabled() const { return enabled() && (registers_[UARTCTL] & ctl_rxe) != 0; }

unsigned Uart::data_bits() const { return 5 + (registers_[UARTLCRH] >> lcrh_wlen_shift & 3U); }
unsigned Uart::stop_bits() const { return (registers_[UARTLCRH] & lcrh_stp2) != 0 ? 2 : 1; }
bool Uart::parity_enabled() const { return (registers_[UARTLCRH] & lcrh_pen) != 0; }
unsigned Uart::frame_bits() const { return 1 + data_bits() + (parity_enabled() ? 1 : 0) + stop_bits(); }

std::uint64_t Uart::bit_eighths() const {
  // IBRD 0 is no divisor at all: the data sheet's smallest is 1.
  if (latched_divisor64_ < 64) return 0;
  return std::uint64_t{latched_divisor64_} * ((registers_[UARTCTL] & ctl_hse) != 0 ? 1 : 2);
}

double Uart::bit_ticks() const { return static_cast<double>(bit_eighths()) / eighths * static_cast<double>(clock_period); }

double Uart::baud() const {
  const auto bit = bit_ticks();
  return bit == 0 ? 0.0 : static_cast<double>(ticks_per_second) / bit;
}

std::size_t Uart::capacity() const { return (registers_[UARTLCRH] & lcrh_fen) != 0 ? fifo_depth : 1; }

std::uint32_t Uart::flags() const {
  std::uint32_t fr = 0;
  if (tx_.empty()) fr |= fr_txfe;
  if (tx_.size() >= capacity()) fr |= fr_txff;
  if (!tx_.empty() || shifting_) fr |= fr_busy;
  if (rx_.empty()) fr |= fr_rxfe;
  if (rx_.size() >= capacity()) fr |= fr_rxff;
  return fr;
}

std::optional<std::uint32_t> Uart::read(std::uint32_t offset, Ticks /*now*/) {
  switch (offset) {
    case UARTDR:
      // An empty receive register reads its last byte again.
      if (!rx_.empty()) {
        last_received_ = rx_.pop();
        update_interrupt_levels();
      }
      return last_received_;
    case UARTFR: return flags();
    case UARTMIS: return registers_[UARTRIS] & registers_[UARTIM];
    case UARTICR: return 0;
    default: return registers_.load(offset);
  }
}

bool Uart::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  switch (offset) {
    case UARTDR: transmit(static_cast<std::uint8_t>(value), now); return true;
    case UARTRSR: registers_[UARTRSR] = 0; return true;  // UARTECR: any store clears the errors
    case UARTICR: registers_[UARTRIS] &= ~(value & interrupts); return true;
    case UARTLCRH:
      // The divisor written to UARTIBRD/UARTFBRD takes effect only now.
      registers_.store(UARTLCRH, value);
      latched_divisor64_ = registers_[UARTIBRD] * 64 + registers_[UARTFBRD];
      update_interrupt_levels();
      start_frame(to_eighths(now));
      return true;
    case UARTCTL:
      // Clearing UARTEN or TXE lets the frame in flight finish; no other starts.
      registers_.store(UARTCTL, value);
      start_frame(to_eighths(now));
      return true;
    case UARTIFLS:
      registers_.store(UARTIFLS, value);
      update_interrupt_levels();
      return true;
    default: return registers_.store(offset, value);
  }
}

void Uart::transmit(std::uint8_t byte, Ticks now) {
  if (tx_.size() >= capacity()) {
    const char* what = capacity() == 1 ? "transmit holding register" : "transmit FIFO";
    log_.add(now, "UART0: byte " + hex(byte) + " written while the " + what + " was full: lost");
    return;
  }
  tx_.push(byte);
  update_interrupt_levels();
  start_frame(to_eighths(now));
}

void Uart::start_frame(std::uint64_t start_eighths) {
  if (shifting_ || tx_.empty() || !transmitter_enabled()) return;
  const auto bit = bit_eighths();
  const Ticks start = ceil_ticks(start_eighths);
  if (bit == 0) {
    log_.add_once(zero_divisor_noticed_, start,
                  "UART0: transmitter enabled with a baud divisor below 1 (IBRD 0, or no UARTLCRH write "
                  "after IBRD/FBRD): nothing is sent");
    return;
  }
  const auto byte = tx_.pop();
  shifting_ = true;
  // From the frame's own exact start, so that back-to-back frames add no rounding.
  frame_end_eighths_ = start_eighths + frame_bits() * bit;
  frame_end_ = ceil_ticks(frame_end_eighths_);
  update_interrupt_levels();
  if (on_transmit) on_transmit(byte, start, frame_end_);
}

void Uart::advance(Ticks now) {
  while (shifting_ && frame_end_ <= now) {
    shifting_ = false;
    frame_end_ = never;
    // The holding register moves into the shift register as the stop bit ends.
    start_frame(frame_end_eighths_);
  }
}

void Uart::receive(std::uint8_t byte, Ticks now) {
  advance(now);
  if (!receiver_enabled()) {
    log_.add(now, "UART0: byte " + hex(byte) + " arrived while the receiver was disabled: ignored");
    return;
  }
  if (rx_.size() >= capacity()) {
    // The register keeps the older byte; the new one is lost.
    registers_[UARTRSR] |= rsr_oe;
    registers_[UARTRIS] |= ris_oe;
    const char* what = capacity() == 1 ? "receive holding register" : "receive FIFO";
    log_.add(now, "UART0: byte " + hex(byte) + " received while the " + what + " was full: overrun");
    return;
  }
  rx_.push(byte);
  update_interrupt_levels();
}

// TXRIS and RXRIS rise when their side reaches the UARTIFLS level (with FEN
// clear: the holding register emptied, a byte received) and fall with
// UARTICR or when the level is left. The end-of-transmission mode (EOT) and
// the receive time-out are not modelled.
void Uart::update_interrupt_levels() {
  const bool fifo = capacity() > 1;
  const auto ifls = registers_[UARTIFLS];
  const bool tx_at = fifo ? tx_.size() <= fifo_level(ifls & 7U) : tx_.empty();
  const bool rx_at = fifo ? rx_.size() >= fifo_level(ifls >> 3 & 7U) : !rx_.empty();
  auto& ris = registers_[UARTRIS];
  if (!tx_at) {
    ris &= ~ris_tx;
  } else if (!tx_at_level_) {
    ris |= ris_tx;
  }
  if (!rx_at) {
    ris &= ~ris_rx;
  } else if (!rx_at_level_) {
    ris |= ris_rx;
  }
  tx_at_level_ = tx_at;
  rx_at_level_ = rx_at;
}

}  // namespace vboard
