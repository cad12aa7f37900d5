// The notices one model has raised, bounded so that firmware repeating a
// mistake in a loop cannot fill the host's memory.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "peripheral.h"

namespace vboard {

class NoticeLog {
 public:
  static constexpr std::size_t limit = 1000;

  void add(Ticks time, std::string text) {
    if (notices_.size() < limit) {
      notices_.push_back({time, std::move(text)});
    } else if (notices_.size() == limit) {
      notices_.push_back({time, "further notices of this device suppressed"});
    }
  }

  // The same with the text built by `text()` only while the log takes it:
  // for a notice a firmware can repeat at every byte.
  template <std::invocable Text>
  void add(Ticks time, Text&& text) {
    if (notices_.size() > limit) return;
    add(time, notices_.size() < limit ? std::string(text()) : std::string());
  }

  // Only the first time `raised` is false; sets it. `text()` builds the
  // notice only then, so a mistake repeated in a loop costs one test.
  template <typename Text>
  void add_once(bool& raised, Ticks time, Text&& text) {
    if (raised) return;
    raised = true;
    add(time, std::string(text()));
  }

  // Unless a notice of the same text was raised before: for models whose
  // mistakes are few kinds with values in their text.
  void add_unique(Ticks time, std::string text) {
    for (const auto& n : notices_) {
      if (n.text == text) return;
    }
    add(time, std::move(text));
  }

  const std::vector<Notice>& entries() const { return notices_; }

 private:
  std::vector<Notice> notices_;
};

// "0x0A", "0xF": upper-case hexadecimal with at least `digits` digits.
inline std::string hex(std::uint32_t value, int digits = 2) {
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  std::string text(buffer, end);
  for (auto& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return "0x" + text;
}

}  // namespace vboard
