#include "line_parser.h"

namespace adcmon {

namespace {
constexpr std::uint8_t lf = 0x0A;
constexpr std::uint8_t cr = 0x0D;
}  // namespace

std::optional<std::uint16_t> LineParser::push(std::uint8_t byte) noexcept {
  ++counters_.total_bytes;
  if (!synced_) {
    if (byte != lf) {
      ++counters_.skipped_bytes;
      return std::nullopt;
    }
    synced_ = true;
    start_line();
    after_lf_ = true;
    return std::nullopt;
  }
  if (after_lf_) {
    after_lf_ = false;
    if (byte == cr) return std::nullopt;
  }
  if (byte == lf) return end_line();
  if (cr_pending_) {
    cr_pending_ = false;
    bad_ = true;  // that CR was inside the line
  }
  if (byte == cr) {
    cr_pending_ = true;
  } else if (byte >= '0' && byte <= '9') {
    if (digits_ == max_digits) {
      bad_ = true;
    } else {
      value_ = value_ * 10 + (byte - '0');
      ++digits_;
    }
  } else {
    bad_ = true;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> LineParser::end_line() noexcept {
  const bool good = !bad_ && digits_ > 0 && value_ <= max_value;
  const auto value = static_cast<std::uint16_t>(value_);
  start_line();
  after_lf_ = true;
  if (!good) {
    ++counters_.bad_lines;
    return std::nullopt;
  }
  ++counters_.good_lines;
  return value;
}

void LineParser::start_line() noexcept {
  value_ = 0;
  digits_ = 0;
  cr_pending_ = false;
  bad_ = false;
}

void LineParser::resync() noexcept {
  start_line();
  synced_ = false;
  after_lf_ = false;
}

}  // namespace adcmon
