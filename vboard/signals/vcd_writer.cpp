#include "vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string>

#include "digit_pairs.h"

namespace vboard {

namespace {

constexpr double ticks_per_micro = static_cast<double>(ticks_per_second) / 1e6;

constexpr std::size_t piece = 64 * 1024;  // written to the file at a time
constexpr std::size_t slack = 4 * 1024;   // for the changes of one time past a piece

// std::llround for the non-negative times of a dump, without the library
// call: x - trunc(x) is exact, so half-way cases round up as llround does.
std::uint64_t to_micros(double ticks) {
  const double micros = ticks / ticks_per_micro;
  const auto whole = static_cast<std::uint64_t>(micros);
  return whole + (micros - static_cast<double>(whole) >= 0.5 ? 1 : 0);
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
    : path_(path), written_(initial), value_(initial) {
  if (names.size() != initial.size() || !std::all_of(initial.begin(), initial.end(), valid_level)) {
    throw std::invalid_argument("VCD " + path.string() + ": one initial level 0, 1, x or z per wire");
  }
  const std::string label = "VCD file " + path.string();
  file_ = posix::Output::create(path, label, stop);
  if (!file_) throw posix::OutputError("cannot create " + label + ": stopped while waiting for a reader", EINTR);
  std::string header =
      "$version adcstream vboard $end\n"
      "$timescale 1us $end\n"
      "$scope module tm4c123gh6pm $end\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    codes_.push_back(identifier(i));
    header += "$var wire 1 " + codes_[i] + ' ' + names[i] + " $end\n";
  }
  header +=
      "$upscope $end\n"
      "$enddefinitions $end\n"
      "#0\n"
      "$dumpvars\n";
  for (std::size_t i = 0; i < names.size(); ++i) header += initial[i] + codes_[i] + '\n';
  header += "$end\n";
  file_->write_all_or_throw(header);
  out_.resize(piece + slack);
  is_dirty_.assign(names.size(), 0);
}

VcdWriter::~VcdWriter() {
  try {
    finish_at(std::max(now_, frame_end_));  // everything it was told, the frames in flight included
  } catch (...) {
    // Nothing to report to from a destructor; an explicit finish() reports write errors.
  }
}

void VcdWriter::check_order(Micros time) const {
  if (time < now_) {
    throw std::invalid_argument("VCD " + path_.string() + ": change at " + std::to_string(time) +
                                " us after one at " + std::to_string(now_) + " us");
  }
}

void VcdWriter::check_wire(Wire wire) const {
  if (wire >= codes_.size()) throw std::invalid_argument("VCD " + path_.string() + ": no wire " + std::to_string(wire));
}

void VcdWriter::uart_frame(Wire wire, Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                           unsigned stop_bits) {
  if (finished_) return;
  check_wire(wire);
  if (!(bit_ticks > 0) || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    throw std::invalid_argument("VCD " + path_.string() + ": no such UART frame (" + std::to_string(data_bits) +
                                " data bits, " + std::to_string(stop_bits) + " stop bits, " +
                                std::to_string(bit_ticks) + " ticks a bit)");
  }
  // A frame drawn on several wires (U0Tx and its pin) is timed once.
  if (!drawn_ || drawn_->start != start || drawn_->byte != byte || drawn_->bit_ticks != bit_ticks ||
      drawn_->data_bits != data_bits || drawn_->stop_bits != stop_bits) {
    // Every edge from the frame start, so that rounding never adds up along the frame.
    const auto edge_at = [&](unsigned k) { return to_micros(static_cast<double>(start) + k * bit_ticks); };
    Drawn drawn{start, byte, bit_ticks, data_bits, stop_bits, edge_at(1 + data_bits + stop_bits), {}};
    Frame& frame = drawn.frame;
    frame.times[0] = to_micros(static_cast<double>(start));
    frame.levels[0] = '0';
    for (unsigned k = 1; k <= data_bits; ++k) {
      frame.times[k] = edge_at(k);
      frame.levels[k] = ((byte >> (k - 1)) & 1) != 0 ? '1' : '0';
    }
    frame.times[1 + data_bits] = edge_at(1 + data_bits);
    frame.levels[1 + data_bits] = '1';
    frame.count = 2 + data_bits;
    drawn_ = drawn;
  }
  const Micros start_us = drawn_->frame.times[0];
  check_order(start_us);
  flush_edges_until(start_us);
  drop_edges(wire);  // what is left of a frame this one cuts short
  frames_.push_back(drawn_->frame);
  frames_.back().wire = wire;
  frame_end_ = std::max(frame_end_, drawn_->end);
}

void VcdWriter::change(Wire wire, Ticks time, char level) {
  if (finished_) return;
  check_wire(wire);
  if (!valid_level(level)) throw std::invalid_argument("VCD " + path_.string() + ": no level '" + level + "'");
  const Micros t = to_micros(static_cast<double>(time));
  check_order(t);
  flush_edges_until(t);
  drop_edges(wire);
  set(wire, t, level);
}

void VcdWriter::finish(Ticks end) { finish_at(to_micros(static_cast<double>(end))); }

void VcdWriter::finish_at(Micros end) {
  if (finished_) return;
  finished_ = true;
  flush_edges_until(end);  // a frame still in flight stops where the run did
  commit();
  const Micros last = std::max(end, now_);
  if (last != stamped_) stamp(last);
  write_out(true);
}

void VcdWriter::make_room(std::size_t size) {
  write_out(true);
  if (out_.size() < size) out_.resize(size);
}

void VcdWriter::stamp(Micros time) {
  char digits[20];  // of a 64-bit count
  char* first = std::end(digits);
  for (; time >= 100; time /= 100) {
    first -= 2;
    std::copy_n(&decimal_pairs[2 * (time % 100)], 2, first);
  }
  if (time >= 10) {
    first -= 2;
    std::copy_n(&decimal_pairs[2 * time], 2, first);
  } else {
    *--first = static_cast<char>('0' + time);
  }
  const auto length = static_cast<std::size_t>(std::end(digits) - first);
  char* at = room(length + 2);
  *at = '#';
  std::copy_n(first, length, at + 1);
  at[length + 1] = '\n';
}

void VcdWriter::write_out(bool all) {
  if (!all && used_ < piece) return;
  const std::string_view text(out_.data(), used_);
  used_ = 0;                          // also when it throws: what failed is not written twice
  file_->write_all_or_throw(text);  // a stop leaves the rest unwritten, with the run
}

void VcdWriter::drop_edges(Wire wire) {
  std::erase_if(frames_, [&](const Frame& f) { return f.wire == wire; });
}

// A time step at a time: at one time, an earlier frame's edges go first.
void VcdWriter::flush_edges_until(Micros time) {
  if (frames_.empty()) return;
  for (;;) {
    Micros step = time;
    bool due = false;
    for (const Frame& frame : frames_) {
      if (frame.next < frame.count && frame.times[frame.next] <= step) {
        step = frame.times[frame.next];
        due = true;
      }
    }
    if (!due) break;
    if (step != now_) {
      commit();
      now_ = step;
    }
    for (Frame& frame : frames_) {
      for (; frame.next < frame.count && frame.times[frame.next] == step; ++frame.next) {
        mark(frame.wire, frame.levels[frame.next]);
      }
    }
  }
  std::erase_if(frames_, [](const Frame& f) { return f.next == f.count; });
}

void VcdWriter::set(Wire wire, Micros time, char level) {
  if (time != now_) {
    commit();
    now_ = time;
  }
  mark(wire, level);
}

// Several changes within one microsecond leave only the last; values that end
// where they were are not written at all.
void VcdWriter::commit() {
  for (const Wire wire : dirty_) {
    is_dirty_[wire] = 0;
    if (value_[wire] == written_[wire]) continue;
    if (stamped_ != now_) {
      stamp(now_);
      stamped_ = now_;
    }
    const std::string& code = codes_[wire];
    char* at = room(code.size() + 2);
    *at++ = value_[wire];
    for (const char c : code) *at++ = c;  // a character or two: not worth a call
    *at = '\n';
    written_[wire] = value_[wire];
  }
  dirty_.clear();
  write_out(false);
}

}  // namespace vboard
