#include "uart.h"

#include <algorithm>
#include <stdexcept>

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
  UART9BITADDR = 0x0A4,
  UART9BITAMASK = 0x0A8,
  UARTPP = 0xFC0,
  UARTCC = 0xFC8,
};

// UARTIM/UARTRIS/UARTICR: CTS, RX, TX, RT, FE, PE, BE, OE, 9BIT.
constexpr std::uint32_t interrupts = 0x17F2;

constexpr std::array<Register, 30> table{{
    {UARTDR, "UARTDR", 0, 0, RegisterAccess::read_write, true},  // a read takes the received byte
    {UARTRSR, "UARTRSR", 0, 0, RegisterAccess::read_write},  // UARTECR: a store clears the errors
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
    {UARTICR, "UARTICR", 0, 0, RegisterAccess::write_only},
    {UARTDMACTL, "UARTDMACTL", 0, 0x7},
    {UART9BITADDR, "UART9BITADDR", 0, 0x80FF},
    {UART9BITAMASK, "UART9BITAMASK", 0xFF, 0xFF},
    {UARTPP, "UARTPP", 0x3, 0},  // 9-bit and smart-card support
    {UARTCC, "UARTCC", 0, 0xF},
    {0xFD0, "UARTPeriphID4", 0x00, 0},
    {0xFD4, "UARTPeriphID5", 0x00, 0},
    {0xFD8, "UARTPeriphID6", 0x00, 0},
    {0xFDC, "UARTPeriphID7", 0x00, 0},
    {0xFE0, "UARTPeriphID0", 0x60, 0},
    {0xFE4, "UARTPeriphID1", 0x00, 0},
    {0xFE8, "UARTPeriphID2", 0x18, 0},
    {0xFEC, "UARTPeriphID3", 0x01, 0},
    {0xFF0, "UARTPCellID0", 0x0D, 0},
    {0xFF4, "UARTPCellID1", 0xF0, 0},
    {0xFF8, "UARTPCellID2", 0x05, 0},
    {0xFFC, "UARTPCellID3", 0xB1, 0},
}};

template <std::uint32_t offset>
constexpr Slot<table.size()> reg = slot_of(table, offset);

// LIN mode.
constexpr std::array<Unmodelled, 3> unmodelled{{{0x090, "UARTLCTL"}, {0x094, "UARTLSS"}, {0x098, "UARTLTIM"}}};

constexpr std::uint32_t ctl_uarten = 1U << 0;
constexpr std::uint32_t ctl_eot = 1U << 4;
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
constexpr std::uint16_t dr_oe = 1U << 11;  // UARTDR's OE; FE, PE and BE (bits 8-10) are never set here

constexpr std::uint32_t ris_rx = 1U << 4;
constexpr std::uint32_t ris_tx = 1U << 5;
constexpr std::uint32_t ris_rt = 1U << 6;
constexpr std::uint32_t ris_oe = 1U << 10;

constexpr std::uint32_t cc_system = 0x0;
constexpr std::uint32_t cc_piosc = 0x5;

constexpr std::size_t fifo_depth = 16;
// UARTIFLS level codes 0..4: 1/8, 1/4, 1/2, 3/4 and 7/8 of the FIFO.
constexpr std::array<std::size_t, 5> fifo_levels{2, 4, 8, 12, 14};
// The receive time-out: this many bit periods with data waiting and none arriving.
constexpr std::uint64_t timeout_bits = 32;

std::size_t fifo_level(std::uint32_t code) { return fifo_levels[std::min<std::uint32_t>(code, 4)]; }

unsigned checked_index(unsigned index) {
  if (index >= Uart::count) throw std::invalid_argument("UART index must be 0..7");
  return index;
}

}  // namespace

Uart::Uart(unsigned index, Scheduler& scheduler, Clocks& clocks, InterruptLine irq)
    : name_("UART" + std::to_string(checked_index(index))),
      clocks_(clocks),
      irq_(irq),
      registers_(table),
      frame_end_event_(scheduler, [this](Ticks) { frame_ended(); }),
      receive_timeout_(scheduler, [this](Ticks) {
        if (!rx_.empty()) registers_[reg<UARTRIS>] |= ris_rt;
        update_interrupt_levels();
      }) {
  // A frame in flight keeps the rate it started with (its end is already on
  // the wire); what is timed from now on takes the new clock.
  update_format();
  clocks_.on_system_clock_change([this](Ticks now) {
    update_format();
    if (receive_timeout_.armed()) arm_receive_timeout(now);
  });
}

void Uart::reset() {
  registers_.reset();
  latched_divisor64_ = 0;
  update_format();
  tx_.clear();
  rx_.clear();
  frame_end_event_.cancel();
  receive_timeout_.cancel();
  shifting_ = false;
  last_received_ = 0;
  overrun_pending_ = false;
  tx_at_level_ = true;
  rx_at_level_ = false;
  irq_.set(false);
}

std::string_view Uart::register_name(std::uint32_t offset) const {
  const auto name = registers_.name(offset);
  return name.empty() ? unmodelled_name(unmodelled, offset) : name;
}

bool Uart::enabled() const { return (registers_[reg<UARTCTL>] & ctl_uarten) != 0; }
bool Uart::transmitter_enabled() const {
  return (registers_[reg<UARTCTL>] & (ctl_uarten | ctl_txe)) == (ctl_uarten | ctl_txe);
}
bool Uart::receiver_enabled() const {
  return (registers_[reg<UARTCTL>] & (ctl_uarten | ctl_rxe)) == (ctl_uarten | ctl_rxe);
}

unsigned Uart::data_bits() const { return 5 + (registers_[reg<UARTLCRH>] >> lcrh_wlen_shift & 3U); }
unsigned Uart::stop_bits() const { return (registers_[reg<UARTLCRH>] & lcrh_stp2) != 0 ? 2 : 1; }
bool Uart::parity_enabled() const { return (registers_[reg<UARTLCRH>] & lcrh_pen) != 0; }
unsigned Uart::frame_bits() const { return 1 + data_bits() + (parity_enabled() ? 1 : 0) + stop_bits(); }

void Uart::update_format() {
  baud_period_ = (registers_[reg<UARTCC>] & 0xFU) == cc_piosc ? piosc_period : clocks_.system_period();
  // IBRD 0 is no divisor at all: the data sheet's smallest is 1. Else 16 (or
  // 8) baud-clock periods x divisor64 / 64, in eighths of a tick.
  bit_eighths_ = latched_divisor64_ < 64 ? 0
                                         : std::uint64_t{latched_divisor64_} * baud_period_ *
                                               ((registers_[reg<UARTCTL>] & ctl_hse) != 0 ? 1 : 2);
  frame_eighths_ = frame_bits() * bit_eighths_;
  const bool fifo = (registers_[reg<UARTLCRH>] & lcrh_fen) != 0;
  const auto ifls = registers_[reg<UARTIFLS>];
  capacity_ = fifo ? fifo_depth : 1;
  // With FEN clear: the holding register empty, a byte received.
  tx_level_ = fifo ? fifo_level(ifls & 7U) : 0;
  rx_level_ = fifo ? fifo_level(ifls >> 3 & 7U) : 1;
}

double Uart::bit_ticks() const { return static_cast<double>(bit_eighths()) / eighths; }

Ticks Uart::frame_ticks() const {
  constexpr Ticks nominal = 10 * ticks_per_second / 9600;
  return bit_ticks() > 0 ? static_cast<Ticks>(bit_ticks() * frame_bits()) : nominal;
}

// Frames start and end on edges of the baud clock.
Ticks Uart::to_edge(Ticks time) const {
  const auto period = baud_period_;
  return (time + period - 1) / period * period;
}

Ticks Uart::to_edge(Exact time) const { return to_edge(time.ticks + (time.eighths != 0 ? 1 : 0)); }

Uart::Exact Uart::later(Exact time, std::uint64_t eighths_later) {
  const auto total = time.eighths + eighths_later;
  return {time.ticks + total / eighths, static_cast<unsigned>(total % eighths)};
}

double Uart::baud() const {
  const auto bit = bit_ticks();
  return bit == 0 ? 0.0 : static_cast<double>(ticks_per_second) / bit;
}

std::uint32_t Uart::flags() const {
  const auto room = capacity();
  std::uint32_t fr = 0;
  if (tx_.empty()) fr |= fr_txfe;
  if (tx_.size() >= room) fr |= fr_txff;
  if (!tx_.empty() || shifting_) fr |= fr_busy;
  if (rx_.empty()) fr |= fr_rxfe;
  if (rx_.size() >= room) fr |= fr_rxff;
  return fr;
}

// A read of the data register takes a byte from the receive FIFO.
bool Uart::steady_read(std::uint32_t offset, std::uint32_t) const { return offset != UARTDR; }

ReadValue Uart::read(std::uint32_t offset, Ticks /*now*/) {
  if (offset == UARTFR) return flags();  // polled for every byte: tested first
  switch (offset) {
    case UARTDR:
      // An empty receive register reads its last byte (and its error bits) again.
      if (!rx_.empty()) {
        last_received_ = rx_.pop();
        if (rx_.empty()) {
          registers_[reg<UARTRIS>] &= ~ris_rt;  // the time-out ends with the data
          receive_timeout_.cancel();
        }
        update_interrupt_levels();
      }
      return last_received_;
    case UARTMIS: return registers_[reg<UARTRIS>] & registers_[reg<UARTIM>];
    case UARTICR: return 0;
    default: return registers_.load(offset);
  }
}

bool Uart::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  if (offset == UARTDR) {  // every byte: tested first
    transmit(static_cast<std::uint8_t>(value), now);
    return true;
  }
  switch (offset) {
    case UARTRSR: registers_[reg<UARTRSR>] = 0; return true;  // UARTECR: any store clears the errors
    case UARTICR:
      registers_[reg<UARTRIS>] &= ~(value & interrupts);
      update_interrupt_levels();
      return true;
    case UARTLCRH: {
      // Clearing FEN flushes the transmit FIFO; a frame already shifting
      // finishes. Inferred: a write that leaves FEN clear flushes nothing.
      const bool fifo_was_on = (registers_[reg<UARTLCRH>] & lcrh_fen) != 0;
      if (fifo_was_on && (value & lcrh_fen) == 0) tx_.clear();
      // The divisor written to UARTIBRD/UARTFBRD takes effect only now.
      registers_.store(UARTLCRH, value);
      latched_divisor64_ = registers_[reg<UARTIBRD>] * 64 + registers_[reg<UARTFBRD>];
      update_format();
      update_interrupt_levels();
      start_frame({now, 0});
      return true;
    }
    case UARTCTL:
      // Clearing UARTEN or TXE lets the frame in flight finish; no other starts.
      registers_.store(UARTCTL, value);
      update_format();
      update_interrupt_levels();
      start_frame({now, 0});
      return true;
    case UARTCC: {
      registers_.store(UARTCC, value);
      update_format();
      const auto cs = registers_[reg<UARTCC>];
      if (cs != cc_system && cs != cc_piosc) notice_reserved_clock(cs, now);
      return true;
    }
    case UARTIFLS:
      registers_.store(UARTIFLS, value);
      update_format();
      update_interrupt_levels();
      return true;
    case UARTIM:
      registers_.store(UARTIM, value);
      update_interrupt_levels();
      return true;
    default: return registers_.store(offset, value);
  }
}

void Uart::transmit(std::uint8_t byte, Ticks now) {
  if (tx_.size() >= capacity()) {
    notice_lost(byte, now);
    return;
  }
  tx_.push(byte);
  if ((registers_[reg<UARTCTL>] & ctl_eot) != 0) registers_[reg<UARTRIS>] &= ~ris_tx;  // no longer idle
  update_transmit_interrupt();
  start_frame({now, 0});
}

void Uart::start_frame(Exact earliest, bool back_to_back) {
  if (shifting_ || tx_.empty() || !transmitter_enabled()) return;
  const auto bit = bit_eighths();
  const Ticks start = to_edge(earliest);
  if (bit == 0) {
    notice_no_divisor(start);
    return;
  }
  const auto byte = static_cast<std::uint8_t>(tx_.pop());
  shifting_ = true;
  frame_end_ = later(back_to_back ? earliest : Exact{start, 0}, frame_eighths_);
  const Ticks end = to_edge(frame_end_);
  frame_end_event_.arm(end);
  update_transmit_interrupt();
  if (on_transmit) on_transmit(byte, start, end);
}

void Uart::notice_lost(std::uint8_t byte, Ticks now) {
  const char* what = capacity() == 1 ? "transmit holding register" : "transmit FIFO";
  log_.add(now, [&] { return name_ + ": byte " + hex(byte) + " written while the " + what + " was full: lost"; });
}

void Uart::notice_reserved_clock(std::uint32_t cs, Ticks now) {
  log_.add_once(clock_noticed_, now, [&] {
    return name_ + ": UARTCC clock source " + hex(cs, 1) +
           " is reserved: the baud clock stays the system clock (0x0; 0x5 is the PIOSC)";
  });
}

void Uart::notice_no_divisor(Ticks now) {
  log_.add_once(zero_divisor_noticed_, now, [&] {
    return name_ +
           ": transmitter enabled with a baud divisor below 1 (IBRD 0, or no UARTLCRH write "
           "after IBRD/FBRD): nothing is sent";
  });
}

void Uart::frame_ended() {
  shifting_ = false;
  // The holding register moves into the shift register as the stop bit ends
  // (a frame that starts updates the levels); else the line may be idle now.
  start_frame(frame_end_, true);
  if (!shifting_ && tx_.empty() && (registers_[reg<UARTCTL>] & ctl_eot) != 0) {
    registers_[reg<UARTRIS>] |= ris_tx;
    update_transmit_interrupt();
  }
}

void Uart::arm_receive_timeout(Ticks now) {
  const auto bit = bit_eighths();
  if (bit == 0 || rx_.empty()) {
    receive_timeout_.cancel();
    return;
  }
  receive_timeout_.arm(to_edge(later({now, 0}, timeout_bits * bit)));
}

void Uart::receive(std::uint8_t byte, Ticks now) {
  if (!receiver_enabled()) {
    log_.add(now, [&] { return name_ + ": byte " + hex(byte) + " arrived while the receiver was disabled: ignored"; });
    return;
  }
  if (rx_.size() >= capacity()) {
    // The register keeps the older byte; the new one is lost. As in the
    // PrimeCell UART this one derives from, the overrun goes into the FIFO
    // with the next byte that finds room.
    overrun_pending_ = true;
    registers_[reg<UARTRSR>] |= rsr_oe;
    registers_[reg<UARTRIS>] |= ris_oe;
    const char* what = capacity() == 1 ? "receive holding register" : "receive FIFO";
    log_.add(now, [&] { return name_ + ": byte " + hex(byte) + " received while the " + what + " was full: overrun"; });
    update_interrupt_levels();
    return;
  }
  rx_.push(static_cast<std::uint16_t>(byte | (overrun_pending_ ? dr_oe : 0U)));
  overrun_pending_ = false;
  arm_receive_timeout(now);
  update_interrupt_levels();
}

// TXRIS and RXRIS rise when their side reaches the UARTIFLS level (with FEN
// clear: the holding register emptied, a byte received) and fall with
// UARTICR or when the level is left. With EOT, TXRIS instead rises when the
// last stop bit has left and nothing waits. RTRIS rises after 32 bit
// periods with data waiting and none arriving, and falls when the data is
// read. The line is any raw flag that UARTIM lets through.
void Uart::update_interrupt_levels() {
  const bool rx_at = rx_.size() >= rx_level_;
  auto& ris = registers_[reg<UARTRIS>];
  if (!rx_at) {
    ris &= ~ris_rx;
  } else if (!rx_at_level_) {
    ris |= ris_rx;
  }
  rx_at_level_ = rx_at;
  update_transmit_interrupt();
}

void Uart::update_transmit_interrupt() {
  const bool tx_at = tx_.size() <= tx_level_;
  auto& ris = registers_[reg<UARTRIS>];
  if ((registers_[reg<UARTCTL>] & ctl_eot) == 0) {
    if (!tx_at) {
      ris &= ~ris_tx;
    } else if (!tx_at_level_) {
      ris |= ris_tx;
    }
  }
  tx_at_level_ = tx_at;
  irq_.set((ris & registers_[reg<UARTIM>]) != 0);
}

}  // namespace vboard
