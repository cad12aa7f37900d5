// What the run shows and leaves: UART0's frames on the wire, the pins as
// they change, the UARTs' last bytes after a fault, the outputs finished at
// the run's end, and its figures (the stack's high-water mark, coverage).
#include <algorithm>
#include <cstdio>

#include "machine_internal.h"
#include "serial_port.h"

namespace vboard {

using namespace memory_map;
using namespace machine_detail;

// A fault stops the core, not the UARTs: what they hold (FIFO and shift
// register) still goes out in virtual time, as on the chip while the core
// sits in its handler, so that the last line before a crash reaches the host.
// Only a host I/O error or a signal leaves it.
void Machine::drain_uarts() {
  const auto transmitting = [this] {
    for (unsigned n = 0; n < Uart::count; ++n) {
      if (board_.uart(n).transmitting()) return true;
    }
    return false;
  };
  // The slowest line's FIFO and shift register, at 300 baud, go out in under a second.
  const Ticks bound = timing_.now() + 2 * ticks_per_second;
  while (transmitting() && (options_.interrupt == nullptr || !options_.interrupt->load())) {
    const Ticks next = board_.next_event();
    if (next == never || next > bound) break;
    if (next > timing_.now()) timing_.add(next - timing_.now());
    guarded([&] {
      board_.advance(next);
      wire_.deliver(next);
    });
  }
}

void Machine::finish() {
  if (finished_) return;
  finished_ = true;
  if (ended_ && ended_->reason == EndReason::fault && ended_->exit_code != ExitCode::host_io) drain_uarts();
  // An output that cannot be written at the end overrules a normal end; a
  // fault stays what ended the run, and the failure is said as a warning.
  const auto output_failed = [this](const std::string& what) {
    const std::string text = "host I/O error: " + what;
    if (!ended_ || ended_->reason != EndReason::fault) {
      ended_.reset();
      fault(ExitCode::host_io, text, timing_.now());
    } else if (ended_->exit_code != ExitCode::host_io) {
      warn(text, timing_.now());
    }
  };
  // Bytes whose stop bit has ended by now are on the host's side, however the run ended.
  guarded([&] { wire_.deliver(timing_.now()); });
  if (options_.serial != nullptr) {
    options_.serial->flush();
    if (!options_.serial->failure().empty()) output_failed(options_.serial->failure());
  }
  for (auto& notice : board_.notices()) {
    observers_.diagnostic({Diagnostic::Severity::notice, ExitCode::ok, notice.time, std::move(notice.text)});
  }
  observers_.summarise();
  try {
    observers_.finish(timing_.now());
  } catch (const std::exception& e) {
    output_failed(e.what());
  }
}

void Machine::transmitted(std::uint8_t byte, Ticks start, Ticks end) {
  if (!board_.u0tx_routed()) {
    if (!unrouted_warned_) {
      unrouted_warned_ = true;
      char text[160];
      std::snprintf(text, sizeof text,
                    "U0Tx not routed: UART0 sent 0x%02x while PA1 is not U0Tx (GPIODEN, GPIOAFSEL, GPIOPCTL "
                    "function 1): not on the wire, t=%s s",
                    byte, seconds(start).c_str());
      warn(text, start);
    }
    return;
  }
  wire_.frame(byte, end);
  ++wire_frames_;
  wire_bits_ += board_.uart0().frame_bits();
  wire_ticks_ += end - start;
  // Frames also start as time advances outside any access, where nothing else
  // guards the dump's writes.
  guarded([&] { observers_.uart_frame(board_, byte, start); });
  // A listener hears each byte on time only if a slice ends there: see update_deadline().
  if (byte == '\r' && limits_.lines && wire_.lines_sent() == *limits_.lines) {
    line_limit_end_ = end;
    refresh_fixed_deadline();
  }
}

void Machine::watch_pins(Ticks now) {
  // Also between slices, where nothing else guards the dump's writes.
  if (observers_.watches_pins()) guarded([&] { observers_.pins(board_, now); });
}

std::uint32_t Machine::lowest_stack_write() const {
  // Down from the initial SP, the lowest byte that no longer holds the
  // paint, above the image's data and before the first run of stack_gap
  // painted bytes (below that lies a heap, not the stack); with watch_sram
  // also a write there of the paint's own value. (The hook does not see the
  // exception frames the core writes: the paint does.)
  if (initial_sp_ <= stack_floor_ || initial_sp_ > sram_base + sram_size) return initial_sp_;
  std::vector<std::uint8_t> stack(initial_sp_ - stack_floor_);
  if (!cpu_.read_memory(stack_floor_, stack)) return initial_sp_;
  std::uint32_t lowest = initial_sp_;
  std::uint32_t bottom = stack_floor_;  // of the stretch scanned
  std::uint32_t painted = 0;
  for (auto i = stack.size(); i-- > 0;) {
    if (stack[i] != sram_paint) {
      lowest = stack_floor_ + static_cast<std::uint32_t>(i);
      painted = 0;
    } else if (++painted == stack_gap) {
      bottom = stack_floor_ + static_cast<std::uint32_t>(i);
      break;
    }
  }
  return options_.watch_sram && lowest_write_ >= bottom ? std::min(lowest, lowest_write_) : lowest;
}

std::vector<CodeRun> Machine::executed_code() const {
  return timing_.executed_code();
}

Stats Machine::stats() const {
  Stats s;
  s.lines = wire_.lines();
  s.bytes = wire_.bytes();
  s.instructions = timing_.instructions();
  s.wait_instructions = wait_instructions_;
  s.now = timing_.now();
  s.exceptions = exceptions_taken_;
  const std::uint32_t lowest = lowest_stack_write();
  s.stack_bytes = lowest < initial_sp_ ? initial_sp_ - lowest : 0;
  const auto& uart = board_.uart0();
  s.frame_ticks = uart.bit_ticks() * uart.frame_bits();
  s.wire_frames = wire_frames_;
  s.wire_bits = wire_bits_;
  s.wire_ticks = wire_ticks_;
  return s;
}

}  // namespace vboard
