// libFuzzer target for the line parser: random bytes cut into random chunks.
// Whatever the bytes, the parser must not crash, must give the same result
// however the bytes are split, and may only report a reading where the
// stream really holds a good line.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "line_parser.h"

namespace {

struct Result {
  std::vector<std::uint16_t> values;
  std::vector<std::size_t> lf_positions;
  adcmon::LineParser::Counters counters;
  bool operator==(const Result&) const = default;
};

Result parse(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& cuts) {
  adcmon::LineParser parser;
  Result result;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    parser.feed(std::span(bytes.data() + from, to - from), [&](std::uint16_t value, std::size_t lf_index) {
      result.values.push_back(value);
      result.lf_positions.push_back(from + lf_index);
    });
    from = to;
  }
  result.counters = parser.counters();
  return result;
}

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_digit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

// The line before the LF at `lf`: [CR] after 1..5 digits of `value`, which
// follow an LF or an LF CR terminator.
bool good_line_ends_at(const std::vector<std::uint8_t>& bytes, std::size_t lf, std::uint16_t value) {
  if (bytes[lf] != '\n') return false;
  std::size_t end = lf;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  std::size_t begin = end;
  std::uint32_t parsed = 0;
  std::uint32_t scale = 1;
  while (begin > 0 && is_digit(bytes[begin - 1]) && end - begin < 6) {
    --begin;
    parsed += (bytes[begin] - '0') * scale;
    scale *= 10;
  }
  if (begin == end || end - begin > 5 || parsed != value || begin == 0) return false;
  if (bytes[begin - 1] == '\n') return true;
  return bytes[begin - 1] == '\r' && begin >= 2 && bytes[begin - 2] == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> cuts(provider.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& cut : cuts) cut = provider.ConsumeIntegral<std::uint16_t>();
  const auto bytes = provider.ConsumeRemainingBytes<std::uint8_t>();
  for (auto& cut : cuts) cut = std::min(cut, bytes.size());
  std::sort(cuts.begin(), cuts.end());

  const Result whole = parse(bytes, {});
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
  check(parse(bytes, cuts) == whole);
  check(parse(bytes, every_byte) == whole);

  const auto& counters = whole.counters;
  check(counters.total_bytes == bytes.size());
  check(counters.skipped_bytes <= bytes.size());
  check(counters.good_lines == whole.values.size());
  const auto lfs = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  check(counters.good_lines + counters.bad_lines <= lfs);
  for (std::size_t i = 0; i < whole.values.size(); ++i) {
    check(whole.values[i] <= adcmon::LineParser::max_value);
    check(good_line_ends_at(bytes, whole.lf_positions[i], whole.values[i]));
  }
  return 0;
}
