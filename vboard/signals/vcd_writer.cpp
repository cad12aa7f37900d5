#include "vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vboard {

namespace {

constexpr double ticks_per_micro = static_cast<double>(ticks_per_second) / 1e6;

constexpr std::size_t piece = 64 * 1024;  // written to the file at a time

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
  out_.reserve(piece + 256);
  out_ += "$version adcstream vboard $end\n"
          "$timescale 1us $end\n"
          "$scope module tm4c123gh6pm $end\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    codes_.push_back(identifier(i));
    out_ += "$var wire 1 " + codes_[i] + ' ' + names[i] + " $end\n";
  }
  out_ += "$upscope $end\n"
          "$enddefinitions $end\n"
          "#0\n"
          "$dumpvars\n";
  for (std::size_t i = 0; i < names.size(); ++i) out_ += initial[i] + codes_[i] + '\n';
  out_ += "$end\n";
  write_out(true);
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
  const Micros start_us = to_micros(static_cast<double>(start));
  check_order(start_us);
  flush_edges_until(start_us);
  drop_edges(wire);  // what is left of a frame this one cuts short

  // Every edge from the frame start, so that rounding never adds up along the frame.
  const unsigned bits = 1 + data_bits + stop_bits;
  const auto edge_at = [&](unsigned k) { return to_micros(static_cast<double>(start) + k * bit_ticks); };
  const auto at = edges_.size();
  edges_.push_back({start_us, wire, '0'});
  for (unsigned k = 1; k <= data_bits; ++k) edges_.push_back({edge_at(k), wire, ((byte >> (k - 1)) & 1) != 0 ? '1' : '0'});
  edges_.push_back({edge_at(1 + data_bits), wire, '1'});
  if (at != 0 && edges_[at].time < edges_[at - 1].time) {
    // Stable, as the frame's edges are in order: a frame's edges go after
    // those already there at the same time.
    const auto middle = edges_.begin() + static_cast<std::ptrdiff_t>(at);
    merged_.clear();
    std::merge(edges_.begin(), middle, middle, edges_.end(), std::back_inserter(merged_),
               [](const Edge& a, const Edge& b) { return a.time < b.time; });
    edges_.swap(merged_);
  }
  frame_end_ = std::max(frame_end_, edge_at(bits));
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

void VcdWriter::stamp(Micros time) {
  char text[24];
  text[0] = '#';
  char* end = std::to_chars(text + 1, text + sizeof text - 1, time).ptr;  // 20 digits at most
  *end++ = '\n';
  out_.append(text, end);
}

void VcdWriter::write_out(bool all) {
  if (!all && out_.size() < piece) return;
  struct Clear {
    std::string& text;
    ~Clear() { text.clear(); }  // also when it throws: what failed is not written twice
  } clear{out_};
  file_->write_all_or_throw(out_);  // a stop leaves the rest unwritten, with the run
}

void VcdWriter::drop_edges(Wire wire) {
  std::erase_if(edges_, [&](const Edge& e) { return e.wire == wire; });
}

void VcdWriter::flush_edges_until(Micros time) {
  std::size_t done = 0;
  for (; done < edges_.size() && edges_[done].time <= time; ++done) set(edges_[done].wire, edges_[done].time, edges_[done].level);
  edges_.erase(edges_.begin(), edges_.begin() + static_cast<std::ptrdiff_t>(done));
}

void VcdWriter::set(Wire wire, Micros time, char level) {
  if (time != now_) {
    commit();
    now_ = time;
  }
  if (std::find(dirty_.begin(), dirty_.end(), wire) == dirty_.end()) dirty_.push_back(wire);
  value_[wire] = level;
}

// Several changes within one microsecond leave only the last; values that end
// where they were are not written at all.
void VcdWriter::commit() {
  for (const Wire wire : dirty_) {
    if (value_[wire] == written_[wire]) continue;
    if (stamped_ != now_) {
      stamp(now_);
      stamped_ = now_;
    }
    out_ += value_[wire];
    out_ += codes_[wire];
    out_ += '\n';
    written_[wire] = value_[wire];
  }
  dirty_.clear();
  write_out(false);
}

}  // namespace vboard
