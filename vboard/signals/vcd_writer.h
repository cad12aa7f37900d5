// A value-change dump for GTKWave and sigrok: named one-bit wires, declared
// up front, whose changes come in time order, and UART frames drawn bit by
// bit on a wire. Written as the run goes, so a long run costs file space,
// not memory.
//
// Only one-bit wires: sigrok's VCD reader up to libsigrok 0.5.2 (Debian
// 12's) drops everything after the first vector value change, so a count is
// written as one wire per bit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "peripheral.h"

namespace vboard {

class VcdWriter {
 public:
  using Wire = std::size_t;  // index into the declared names
  struct Change {
    Wire wire;
    char level;
  };

  // `initial` has one level per name: '0', '1', 'x' or 'z'. Throws
  // std::runtime_error (posix::OutputError) naming the file,
  // std::invalid_argument for a bad declaration; a FIFO waits for its reader
  // until `stop` is requested.
  VcdWriter(const std::filesystem::path& path, std::vector<std::string> names, std::string initial,
            posix::StopSource stop = {});
  ~VcdWriter();  // without finish(): writes all it was given, to the end of the last frame
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Calls come in non-decreasing order of their time. A frame's bit edges lie
  // ahead of its start; a later change on another wire that falls inside the
  // frame is still written in time order. A frame that starts before the
  // previous one on its wire has ended, or a change of that wire, cuts the
  // rest of that frame off. Throws std::invalid_argument for an impossible
  // frame shape, a level other than 0/1/x/z, a wire twice in one call, or a
  // time that goes backwards.
  void change(Wire wire, Ticks time, char level) {
    const Change one{wire, level};
    change(time, {&one, 1});
  }
  // Several wires at one time, as one change() each in their order; nothing
  // of them is taken when one is invalid.
  void change(Ticks time, std::span<const Change> changes);
  // A frame drawn on several distinct wires at once (U0Tx and its pin) is
  // as one call for each in their order, only timed once.
  void uart_frame(std::span<const Wire> wires, Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                  unsigned stop_bits);
  void uart_frame(Wire wire, Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                  unsigned stop_bits) {
    uart_frame({&wire, 1}, start, byte, bit_ticks, data_bits, stop_bits);
  }

  // Writes the changes up to `end` and `end` as the last time stamp: a frame
  // still in flight is cut off there, as the run left it. Further calls are
  // ignored. Throws std::runtime_error (posix::OutputError) if the file could
  // not be written; that may come from any call, as the text is written in
  // large pieces as it goes.
  void finish(Ticks end);

 private:
  using Steps = std::uint64_t;  // the dump's timescale, 1 ns
  static constexpr Steps never = ~Steps{0};

  struct WireState {
    char value;    // as gathered at now_
    char written;  // in the file
    bool dirty;    // set at now_: in dirty_
    std::uint8_t line_size;
    std::array<char, 8> line;  // "?code\n", its level written over the '?'; codes stay below 7 characters
  };
  // What is left of a frame: its edges, in time order, on the wires it is
  // drawn on (U0Tx and its pin), which take each edge in their order.
  struct Frame {
    static constexpr unsigned max_edges = 10;  // start, 8 data bits, stop
    static constexpr unsigned max_wires = 4;   // more take a second Frame
    std::array<Wire, max_wires> wires{};
    unsigned wire_count = 0;
    unsigned next = 0;
    std::array<Steps, max_edges + 1> times{};  // the one after the last is `never`
    std::array<char, max_edges> levels{};
  };

  void drop_edges(Wire wire);
  void flush_edges_until(Steps time);
  void move_to(Steps time) {  // the time of the changes being gathered
    if (time != now_) {
      commit();
      now_ = time;
    }
  }
  void write_alone(Frame& frame, Steps until);
  void commit();  // writes the values changed at now_
  char* put(char* at, WireState& state);  // its value at `at`, the time stamp first if due; returns the end
  void check_order(Steps time) const;
  void check_wire(Wire wire) const;
  void finish_at(Steps end);
  void write_out(bool all);  // the text gathered in out_, once it is large or `all`
  // At the end of out_, room for `size` bytes; used_ is moved on by the caller.
  char* room(std::size_t size) {
    if (out_.size() - used_ < size) make_room(size);
    return out_.data() + used_;
  }
  void make_room(std::size_t size);
  void mark(Wire wire, char level) {  // set at now_
    WireState& state = wires_[wire];
    if (!state.dirty) {
      state.dirty = true;
      dirty_.push_back(wire);
    }
    state.value = level;
  }
  // "#time\n" at `at`, which has stamp_room bytes; returns its end.
  char* stamp(char* at, Steps time);

  std::filesystem::path path_;
  std::optional<posix::Output> file_;
  std::string out_;        // its first used_ bytes are not yet written to file_
  std::size_t used_ = 0;
  std::vector<WireState> wires_;
  std::size_t step_room_ = 0;  // the most text one time step can take
  Steps now_ = 0;      // of the changes being gathered
  Steps stamped_ = 0;  // the last time stamp in the file
  // Its digits, zero-padded, then '\n': the next one adds to them, which
  // mostly touches the last two or four.
  static constexpr std::size_t max_digits = 20;                // of a 64-bit count
  static constexpr std::size_t stamp_room = 2 + max_digits;    // '#', then all digits and '\n' copied
  // The most text of one frame's edges: stamps and lines.
  static constexpr std::size_t frame_room = Frame::max_edges * (stamp_room + Frame::max_wires * sizeof(WireState::line));
  std::array<char, 2 * max_digits + 1> stamp_digits_{};
  std::size_t stamp_first_ = 0;  // its first digit
  Steps frame_end_ = 0;
  std::vector<Wire> dirty_;  // wires set at now_, in the order set
  // In the order they came: at the same time, an earlier frame's edge goes first.
  std::vector<Frame> frames_;
  bool finished_ = false;
};

}  // namespace vboard
