/*
 * Turns peripheral access records into text lines, either one at a time as a string or streamed to
 * a file. Both paths run the same build() over a LineBuilder, which writes into a caller's fixed
 * buffer and never past its limit. TraceWriter gathers finished lines in one buffer and hands them
 * to the file once at least a piece has collected, so the tail of a trace stays in memory until
 * flush() is called.
 */
#include "trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "digit_pairs.h"

namespace vboard {

namespace {

std::string_view result_name(Access::Result result) {
  switch (result) {
    case Access::Result::ok: return "ok";
    case Access::Result::unknown_register: return "unknown_register";
    case Access::Result::no_device: return "no_device";
    case Access::Result::clock_off: return "clock_off";
    case Access::Result::clock_settling: return "clock_settling";
  }
  return "?";
}

std::string_view or_dash(std::string_view name) { return name.empty() ? std::string_view("-") : name; }

// "00" .. "ff": two hex digits a step.
constexpr auto hex_pairs = [] {
  std::array<char, 512> pairs{};
  for (unsigned i = 0; i < 256; ++i) {
    pairs[2 * i] = "0123456789abcdef"[i >> 4];
    pairs[2 * i + 1] = "0123456789abcdef"[i & 0xf];
  }
  return pairs;
}();

// A trace has a line per access: printf's format parsing would cost more
// than the access itself, so the line is put together by hand.
class LineBuilder {
 public:
  static constexpr std::size_t max_line = 256;  // device and register names are short static names

  // Into [at, at + max_line + 1): the last byte only for end_line().
  explicit LineBuilder(char* at) : start_(at), at_(at), end_(at + max_line) {}

  // Cuts what does not fit, so an overlong name shortens the line rather than overrunning the
  // buffer.
  void text(std::string_view s) {
    s = s.substr(0, static_cast<std::size_t>(end_ - at_));
    at_ = std::copy(s.begin(), s.end(), at_);
  }
  void put(char c) {
    if (at_ != end_) *at_++ = c;
  }
  void end_line() { *at_++ = '\n'; }  // always has its byte
  void number(std::uint64_t n) {
    const auto [next, error] = std::to_chars(at_, end_, n);
    // On too little room to_chars reports an error and at_ stays put, so the number is left out
    // whole.
    if (error == std::errc{}) at_ = next;
  }
  void padded(std::uint64_t n, int digits) {  // n < 10^digits
    if (end_ - at_ < digits) return;
    int i = digits;
    // Fills from the right, two digits a step; an odd count leaves the first digit to the line
    // below. 1250 in 9 digits: 50, 12, 00, 00, then 0, giving 000001250.
    for (; i >= 2; i -= 2, n /= 100) std::memcpy(at_ + i - 2, &decimal_pairs[2 * (n % 100)], 2);
    if (i == 1) at_[0] = static_cast<char>('0' + n % 10);
    at_ += digits;
  }
  void hex32(std::uint32_t n) {
    if (end_ - at_ < 10) return;
    *at_++ = '0';
    *at_++ = 'x';
    for (int i = 8; i > 0; i -= 2, n >>= 8) std::memcpy(at_ + i - 2, &hex_pairs[2 * (n & 0xff)], 2);
    at_ += 8;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - start_); }

 private:
  char* start_;
  char* at_;
  char* end_;
};

void build(LineBuilder& line, const AccessRecord& r) {
  line.number(r.time / ticks_per_second);
  line.put('.');
  // Picoseconds within the second, cut to nanoseconds: 1,250,000 ps gives 1250, printed as
  // .000001250.
  line.padded(r.time % ticks_per_second / ticks_per_nanosecond, 9);
  line.put(' ');
  line.hex32(r.pc);
  line.put(' ');
  line.put(r.write ? 'W' : 'R');
  line.put(' ');
  line.text(or_dash(r.device));
  line.put(' ');
  line.text(or_dash(r.register_name));
  line.put(' ');
  line.hex32(r.address);
  line.put(' ');
  line.hex32(r.value);
  if (r.size != 4) {
    line.text(" size=");
    line.number(r.size);
  }
  if (r.result != Access::Result::ok) {
    line.put(' ');
    line.text(result_name(r.result));
  }
}

}  // namespace

std::string format_access(const AccessRecord& r) {
  std::array<char, LineBuilder::max_line + 1> text;
  LineBuilder line(text.data());
  build(line, r);
  return std::string(text.data(), line.size());
}

TraceWriter::TraceWriter(const std::filesystem::path& path, posix::StopSource stop) {
  const std::string label = "trace file " + path.string();
  file_ = posix::Output::create(path, label, stop);
  // An empty result becomes an exception, so write() and flush() can dereference file_ unchecked.
  if (!file_) throw posix::OutputError(posix::not_written(label), EINTR);
  file_->put("# time_s pc rw device register address value\n");
  // A line starts only while used_ is below piece, so the longest one and its newline still fit.
  buffer_.resize(piece + LineBuilder::max_line + 1);
}

void TraceWriter::write(const AccessRecord& record) {
  LineBuilder line(buffer_.data() + used_);
  build(line, record);
  line.end_line();
  used_ += line.size();
  if (used_ < piece) return;
  const std::string_view text(buffer_.data(), used_);
  used_ = 0;
  if (file_->write(text) == posix::Output::Status::reader_gone) flush();
}

void TraceWriter::flush() {
  const std::string_view text(buffer_.data(), used_);
  // Cleared before the write, so lines are not sent again if it throws.
  used_ = 0;
  file_->write_all_or_throw(text);
}

}  // namespace vboard
