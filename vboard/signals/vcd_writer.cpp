#include "vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "digit_pairs.h"

namespace vboard {

namespace {

// The dump counts nanoseconds: a bit at the fastest rate a UART reaches
// (80 MHz / 8 with HSE, 100 ns) still spans a hundred steps.
constexpr double ticks_per_step = static_cast<double>(ticks_per_second) / 1e9;

constexpr std::size_t piece = 64 * 1024;  // written to the file at a time
constexpr std::size_t slack = 4 * 1024;   // for the changes of one time past a piece

// std::llround for the non-negative times of a dump, without the library
// call: x - trunc(x) is exact, so half-way cases round up as llround does.
std::uint64_t to_steps(double ticks) {
  const double steps = ticks / ticks_per_step;
  const auto whole = static_cast<std::uint64_t>(steps);
  return whole + (steps - static_cast<double>(whole) >= 0.5 ? 1 : 0);
}

bool valid_level(char level) { return level == '0' || level == '1' || level == 'x' || level == 'z'; }

// Identifier codes from the printable characters, more than one for a large
// dump. '#' and '$' are left out: naive readers take them for time stamps and keywords.
std::string identifier(std::size_t index) {
  static const std::string alphabet = [] {
    std::string chars;
    for (char c = '!'; c <= '~'; ++c) {
      if (c != '#' && c != '$') chars += c;
    }
    return chars;
  }();
  std::string code;
  do {
    code += alphabet[index % alphabet.size()];
    index /= alphabet.size();
  } while (index-- > 0);
  return code;
}

}  // namespace

VcdWriter::VcdWriter(const std::filesystem::path& path, std::vector<std::string> names, std::string initial,
                     posix::StopSource stop)
    : path_(path) {
  if (names.size() != initial.size() || !std::all_of(initial.begin(), initial.end(), valid_level)) {
    throw std::invalid_argument("VCD " + path.string() + ": one initial level 0, 1, x or z per wire");
  }
  const std::string label = "VCD file " + path.string();
  file_ = posix::Output::create(path, label, stop);
  if (!file_) throw posix::OutputError(posix::not_written(label), EINTR);
  std::string header =
      "$version adcstream vboard $end\n"
      "$timescale 1ns $end\n"
      "$scope module tm4c123gh6pm $end\n";
  std::string values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string code = identifier(i);
    header += "$var wire 1 " + code + ' ' + names[i] + " $end\n";
    values += initial[i] + code + '\n';
    WireState state{initial[i], initial[i], false, static_cast<std::uint8_t>(code.size() + 2), {}};
    std::copy(code.begin(), code.end(), state.line.begin() + 1);
    state.line[code.size() + 1] = '\n';
    wires_.push_back(state);
  }
  header +=
      "$upscope $end\n"
      "$enddefinitions $end\n"
      "#0\n"
      "$dumpvars\n" +
      values + "$end\n";
  file_->write_all_or_throw(header);
  out_.resize(piece + slack);
  dirty_.reserve(names.size());
  step_room_ = stamp_room + wires_.size() * sizeof(WireState::line);
  stamp_digits_.fill('0');
  stamp_digits_[max_digits] = '\n';
  stamp_first_ = max_digits - 1;  // "#0"
}

VcdWriter::~VcdWriter() {
  try {
    finish_at(std::max(now_, frame_end_));  // everything it was told, the frames in flight included
  } catch (...) {
    // Nothing to report to from a destructor; an explicit finish() reports write errors.
  }
}

void VcdWriter::check_order(Steps time) const {
  if (time < now_) {
    throw std::invalid_argument("VCD " + path_.string() + ": change at " + std::to_string(time) +
                                " ns after one at " + std::to_string(now_) + " ns");
  }
}

void VcdWriter::check_wire(Wire wire) const {
  if (wire >= wires_.size()) throw std::invalid_argument("VCD " + path_.string() + ": no wire " + std::to_string(wire));
}

void VcdWriter::uart_frame(std::span<const Wire> wires, Ticks start, std::uint8_t byte, double bit_ticks,
                           unsigned data_bits, unsigned stop_bits) {
  if (finished_ || wires.empty()) return;
  for (auto w = wires.begin(); w != wires.end(); ++w) {
    check_wire(*w);
    if (std::find(wires.begin(), w, *w) != w) {
      throw std::invalid_argument("VCD " + path_.string() + ": a frame on wire " + std::to_string(*w) + " twice");
    }
  }
  if (!(bit_ticks > 0) || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    throw std::invalid_argument("VCD " + path_.string() + ": no such UART frame (" + std::to_string(data_bits) +
                                " data bits, " + std::to_string(stop_bits) + " stop bits, " +
                                std::to_string(bit_ticks) + " ticks a bit)");
  }
  // Every edge from the frame start, so that rounding never adds up along the frame.
  const auto edge_at = [&](unsigned k) { return to_steps(static_cast<double>(start) + k * bit_ticks); };
  Frame frame;
  frame.times[0] = to_steps(static_cast<double>(start));
  frame.levels[0] = '0';
  for (unsigned k = 1; k <= data_bits; ++k) {
    frame.times[k] = edge_at(k);
    frame.levels[k] = ((byte >> (k - 1)) & 1) != 0 ? '1' : '0';
  }
  frame.times[1 + data_bits] = edge_at(1 + data_bits);
  frame.levels[1 + data_bits] = '1';
  frame.times[2 + data_bits] = never;

  check_order(frame.times[0]);
  flush_edges_until(frame.times[0]);
  for (const Wire wire : wires) drop_edges(wire);  // what is left of a frame this one cuts short
  // Wires that take the same edges in one Frame, as many as it holds.
  for (std::size_t first = 0; first < wires.size(); first += Frame::max_wires) {
    const auto some = wires.subspan(first, std::min<std::size_t>(Frame::max_wires, wires.size() - first));
    frames_.push_back(frame);
    std::copy(some.begin(), some.end(), frames_.back().wires.begin());
    frames_.back().wire_count = static_cast<unsigned>(some.size());
  }
  frame_end_ = std::max(frame_end_, edge_at(1 + data_bits + stop_bits));
}

void VcdWriter::change(Ticks time, std::span<const Change> changes) {
  if (finished_ || changes.empty()) return;
  for (const Change& c : changes) {
    check_wire(c.wire);
    if (!valid_level(c.level)) throw std::invalid_argument("VCD " + path_.string() + ": no level '" + c.level + "'");
  }
  const Steps t = to_steps(static_cast<double>(time));
  check_order(t);
  flush_edges_until(t);
  move_to(t);
  for (const Change& c : changes) {
    if (!frames_.empty()) drop_edges(c.wire);
    mark(c.wire, c.level);
  }
}

void VcdWriter::finish(Ticks end) { finish_at(to_steps(static_cast<double>(end))); }

void VcdWriter::finish_at(Steps end) {
  if (finished_) return;
  finished_ = true;
  flush_edges_until(end);  // a frame still in flight stops where the run did
  commit();
  const Steps last = std::max(end, now_);
  if (last != stamped_) {
    char* at = room(stamp_room);
    used_ += static_cast<std::size_t>(stamp(at, last) - at);
  }
  write_out(true);
}

void VcdWriter::make_room(std::size_t size) {
  write_out(true);
  if (out_.size() < size) out_.resize(size);
}

char* VcdWriter::stamp(char* at, Steps time) {
  // Decimal addition of the difference to the last stamp's digits, two a step.
  Steps carry = time - stamped_;
  std::size_t pair = max_digits;
  while (carry != 0) {
    pair -= 2;
    carry += static_cast<Steps>((stamp_digits_[pair] - '0') * 10 + (stamp_digits_[pair + 1] - '0'));
    std::memcpy(&stamp_digits_[pair], &decimal_pairs[2 * (carry % 100)], 2);
    carry /= 100;
  }
  // The last pair written is not "00", as it took a carry and left none.
  if (pair < stamp_first_) stamp_first_ = stamp_digits_[pair] == '0' ? pair + 1 : pair;
  stamped_ = time;
  *at = '#';
  std::memcpy(at + 1, &stamp_digits_[stamp_first_], max_digits + 1);  // a fixed length: a few moves, not a call
  return at + 2 + (max_digits - stamp_first_);
}

void VcdWriter::write_out(bool all) {
  if (!all && used_ < piece) return;
  const std::string_view text(out_.data(), used_);
  used_ = 0;                          // also when it throws: what failed is not written twice
  file_->write_all_or_throw(text);  // a stop leaves the rest unwritten, with the run
}

void VcdWriter::drop_edges(Wire wire) {
  for (Frame& frame : frames_) {
    const auto wires = std::span(frame.wires).first(frame.wire_count);
    frame.wire_count = static_cast<unsigned>(std::remove(wires.begin(), wires.end(), wire) - wires.begin());
  }
  std::erase_if(frames_, [](const Frame& f) { return f.wire_count == 0; });
}

// A time step at a time: at one time, an earlier frame's edges go first.
void VcdWriter::flush_edges_until(Steps time) {
  while (!frames_.empty()) {
    Frame* first = &frames_.front();  // the one with the earliest edge
    Steps others = never;             // the earliest edge of the rest
    for (Frame& frame : std::span(frames_).subspan(1)) {
      if (frame.times[frame.next] < first->times[first->next]) {
        others = first->times[first->next];
        first = &frame;
      } else {
        others = std::min(others, frame.times[frame.next]);
      }
    }
    const Steps step = first->times[first->next];
    if (step > time) break;
    if (step != now_ && step < std::min(time, others)) {
      write_alone(*first, std::min(time, others));
      continue;
    }
    move_to(step);  // a later call at this time may still change what it shows
    for (Frame& frame : frames_) {
      for (; frame.times[frame.next] == step; ++frame.next) {
        for (unsigned w = 0; w < frame.wire_count; ++w) mark(frame.wires[w], frame.levels[frame.next]);
      }
    }
  }
  std::erase_if(frames_, [](const Frame& f) { return f.times[f.next] == never; });
}

// The edges of a frame alone before `until`, which is no later than the
// call's time, are final: no call can come at their times any more. They
// are written straight from the frame, the last within a nanosecond.
void VcdWriter::write_alone(Frame& frame, Steps until) {
  commit();
  char* const begin = room(frame_room);
  char* at = begin;
  while (frame.times[frame.next] < until) {
    now_ = frame.times[frame.next];
    // Its wires show the edge before, as they took every one before `next`.
    const char shown = frame.next > 0 ? frame.levels[frame.next - 1] : 0;
    char level = 0;
    do {
      level = frame.levels[frame.next++];
    } while (frame.times[frame.next] == now_);
    if (level == shown) continue;
    for (unsigned w = 0; w < frame.wire_count; ++w) {
      WireState& state = wires_[frame.wires[w]];
      state.value = level;
      if (level != state.written) at = put(at, state);
    }
  }
  used_ += static_cast<std::size_t>(at - begin);
  write_out(false);
}

// Several changes within one nanosecond leave only the last; values that end
// where they were are not written at all.
void VcdWriter::commit() {
  if (dirty_.empty()) return;
  char* const begin = room(step_room_);
  char* at = begin;
  for (const Wire wire : dirty_) {
    WireState& state = wires_[wire];
    state.dirty = false;
    if (state.value != state.written) at = put(at, state);
  }
  used_ += static_cast<std::size_t>(at - begin);
  dirty_.clear();
  write_out(false);
}

char* VcdWriter::put(char* at, WireState& state) {
  if (stamped_ != now_) at = stamp(at, now_);
  std::copy_n(state.line.data(), state.line.size(), at);  // a fixed length: one move
  *at = state.value;
  state.written = state.value;
  return at + state.line_size;
}

}  // namespace vboard
