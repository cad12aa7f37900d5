// Each figure of the benchmark beside its aim, in words that cannot be
// misread, and the tally for a closing line. A figure that misses its aim
// is said so; the benchmark still ends normally (figures vary by host).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class Aims {
 public:
  enum class Direction { at_least, at_most };

  // "meets its aim (≥ 99.8 %)" or "MISSES its aim (needs ≥ 99.8 %, got 99.698 %)";
  // the aim as written, the value with `digits` after the point, `unit` after both (" %", " bytes").
  std::string check(const std::string& figure, double value, Direction direction, double aim, int digits,
                    const std::string& unit) {
    const bool met = direction == Direction::at_least ? value >= aim : value <= aim;
    const std::string sign = direction == Direction::at_least ? "≥ " : "≤ ";
    const std::string wanted = sign + format(aim, -1) + unit;
    if (met) {
      ++met_;
      return "meets its aim (" + wanted + ")";
    }
    missed_.push_back(figure + " (" + format(value, digits) + unit + ", needs " + wanted + ")");
    return "MISSES its aim (needs " + wanted + ", got " + format(value, digits) + unit + ")";
  }

  // "Aims: all 4 met." or "Aims: 3 of 4 met; MISSED: wire utilisation at four digits (99.698 %, needs ≥ 99.8 %)."
  std::string summary() const {
    const auto total = met_ + missed_.size();
    if (missed_.empty()) return "Aims: all " + std::to_string(total) + " met.";
    std::string text = "Aims: " + std::to_string(met_) + " of " + std::to_string(total) + " met; MISSED: ";
    for (std::size_t i = 0; i < missed_.size(); ++i) text += (i > 0 ? "; " : "") + missed_[i];
    return text + ".";
  }

 private:
  // With `digits` after the point; as short as it is exact for -1.
  static std::string format(double value, int digits) {
    char text[48];
    if (digits < 0) {
      std::snprintf(text, sizeof text, "%.10g", value);
    } else {
      std::snprintf(text, sizeof text, "%.*f", digits, value);
    }
    return text;
  }

  std::size_t met_ = 0;
  std::vector<std::string> missed_;
};

}  // namespace bench
