#include "vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vboard {

namespace {

constexpr double ticks_per_micro = static_cast<double>(clock_hz) / 1e6;
constexpr unsigned count_bits = 12;
// Identifier codes: U0Tx, PF1, then the count ('A' + bit). '#' and '$' are
// left out: naive readers take them for time stamps and keywords.
constexpr char u0tx_code = '!', pf1_code = '"', count_code = 'A';

std::uint64_t to_micros(double ticks) { return static_cast<std::uint64_t>(std::llround(ticks / ticks_per_micro)); }

}  // namespace

VcdWriter::VcdWriter(const std::filesystem::path& path, CountSignal layout, posix::StopSource stop)
    : path_(path), layout_(layout) {
  const std::string label = "VCD file " + path.string();
  file_ = posix::Output::create(path, label, stop);
  if (!file_) throw posix::OutputError("cannot create " + label + ": stopped while waiting for a reader", EINTR);
  written_ = value_ = {1, 0, 0};  // the line idles high
  out_ << "$version adcstream vboard $end\n"
          "$timescale 1us $end\n"
          "$scope module tm4c123gh6pm $end\n"
       << "$var wire 1 " << u0tx_code << " U0Tx $end\n"
       << "$var wire 1 " << pf1_code << " PF1 $end\n";
  if (layout_ == CountSignal::vector) {
    out_ << "$var wire " << count_bits << ' ' << count_code << " adc_count $end\n";
  } else {
    for (unsigned bit = count_bits; bit-- > 0;) {
      out_ << "$var wire 1 " << static_cast<char>(count_code + bit) << " adc_count[" << bit << "] $end\n";
    }
  }
  out_ << "$upscope $end\n"
          "$enddefinitions $end\n"
          "#0\n"
          "$dumpvars\n"
       << '1' << u0tx_code << '\n'
       << '0' << pf1_code << '\n';
  write_count(~0u, 0);
  out_ << "$end\n";
  write_out(true);
}

VcdWriter::~VcdWriter() {
  try {
    finish_at(std::max(now_, frame_end_));  // everything it was told, the frame in flight included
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

void VcdWriter::uart_frame(Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits,
                           unsigned stop_bits) {
  if (finished_) return;
  if (!(bit_ticks > 0) || data_bits < 5 || data_bits > 8 || stop_bits < 1 || stop_bits > 2) {
    throw std::invalid_argument("VCD " + path_.string() + ": no such UART frame (" + std::to_string(data_bits) +
                                " data bits, " + std::to_string(stop_bits) + " stop bits, " +
                                std::to_string(bit_ticks) + " ticks a bit)");
  }
  const Micros start_us = to_micros(static_cast<double>(start));
  check_order(start_us);
  flush_edges_until(start_us);
  edges_.clear();  // what is left of a frame this one cuts short

  // Every edge from the frame start, so that rounding never adds up along the frame.
  const unsigned bits = 1 + data_bits + stop_bits;
  const auto edge_at = [&](unsigned k) { return to_micros(static_cast<double>(start) + k * bit_ticks); };
  edges_.push_back({start_us, false});
  for (unsigned k = 1; k <= data_bits; ++k) edges_.push_back({edge_at(k), ((byte >> (k - 1)) & 1) != 0});
  edges_.push_back({edge_at(1 + data_bits), true});
  frame_end_ = edge_at(bits);
}

void VcdWriter::pf1(Ticks time, bool level) {
  if (finished_) return;
  const Micros t = to_micros(static_cast<double>(time));
  check_order(t);
  flush_edges_until(t);
  set(pf1_pin, t, level ? 1 : 0);
}

void VcdWriter::adc_count(Ticks time, std::uint16_t count) {
  if (finished_) return;
  const Micros t = to_micros(static_cast<double>(time));
  check_order(t);
  flush_edges_until(t);
  set(Id::count, t, count & ((1u << count_bits) - 1));
}

void VcdWriter::finish(Ticks end) { finish_at(to_micros(static_cast<double>(end))); }

void VcdWriter::finish_at(Micros end) {
  if (finished_) return;
  finished_ = true;
  flush_edges_until(end);  // a frame still in flight stops where the run did
  commit();
  const Micros last = std::max(end, now_);
  if (last != stamped_) out_ << '#' << last << '\n';
  write_out(true);
}

void VcdWriter::write_out(bool all) {
  constexpr std::streamoff piece = 64 * 1024;
  if (!all && out_.tellp() < piece) return;
  const std::string text = std::move(out_).str();
  out_.str({});
  file_->write_all_or_throw(text);  // a stop leaves the rest unwritten, with the run
}

void VcdWriter::flush_edges_until(Micros time) {
  while (!edges_.empty() && edges_.front().time <= time) {
    set(u0tx, edges_.front().time, edges_.front().level ? 1 : 0);
    edges_.pop_front();
  }
}

void VcdWriter::set(Id id, Micros time, std::uint32_t value) {
  if (time != now_) {
    commit();
    now_ = time;
  }
  value_[id] = value;
}

// Several changes within one microsecond leave only the last; values that end
// where they were are not written at all.
void VcdWriter::commit() {
  for (unsigned id = 0; id < signal_count; ++id) {
    if (value_[id] == written_[id]) continue;
    if (stamped_ != now_) {
      out_ << '#' << now_ << '\n';
      stamped_ = now_;
    }
    if (id == count) {
      write_count(written_[id], value_[id]);
    } else {
      out_ << value_[id] << (id == u0tx ? u0tx_code : pf1_code) << '\n';
    }
    written_[id] = value_[id];
  }
  write_out(false);
}

void VcdWriter::write_count(std::uint32_t before, std::uint32_t after) {
  if (layout_ == CountSignal::vector) {
    std::string bits;
    for (std::uint32_t v = after; v != 0; v >>= 1) bits.insert(bits.begin(), (v & 1) ? '1' : '0');
    out_ << 'b' << (bits.empty() ? "0" : bits) << ' ' << count_code << '\n';
    return;
  }
  for (unsigned bit = count_bits; bit-- > 0;) {
    const std::uint32_t level = (after >> bit) & 1;
    if (level != ((before >> bit) & 1)) out_ << level << static_cast<char>(count_code + bit) << '\n';
  }
}

}  // namespace vboard
