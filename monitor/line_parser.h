// Splits the firmware's serial stream into readings. No I/O and no
// allocation: bytes go in as they arrive, in chunks of any size.
//
// What a line is:
// - A line ends at LF. A CR right after the LF belongs to that terminator
//   (our firmware sends LF CR). A CR right before the LF is accepted as well,
//   and so is a lone LF, so that CR LF and LF-only firmware reads the same.
//   A lone CR does not end a line.
// - A good line is 1 to 5 ASCII digits with a value of at most 65535.
//   Leading zeros are accepted: they cost nothing to read and lose nothing.
// - Everything else that an LF ends is a bad line: a letter, NUL or any other
//   byte, a CR anywhere but next to the LF, a sixth digit, a value above
//   65535, and an empty line. An empty line is bad because our firmware never
//   sends one; it is what a reader sees when a terminal in canonical mode
//   turns the CR into a second LF.
// - Everything before the first LF is skipped, counted neither good nor bad:
//   the port may have been opened in the middle of a line. resync() starts
//   skipping again (after a reconnect).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace adcmon {

class LineParser {
 public:
  static constexpr std::size_t max_digits = 5;
  static constexpr std::uint32_t max_value = 65535;

  struct Counters {
    std::uint64_t good_lines = 0;
    std::uint64_t bad_lines = 0;
    std::uint64_t skipped_bytes = 0;  // before the first LF, and after each resync()
    std::uint64_t total_bytes = 0;
    bool operator==(const Counters&) const = default;
  };

  // The value of the good line that this byte ends, if it ends one.
  std::optional<std::uint16_t> push(std::uint8_t byte) noexcept;

  // Calls sink(value, index of the line's LF in bytes) for each good line.
  // A sink that returns bool stops the feed by returning false. Returns the
  // number of bytes taken; the rest can be fed later.
  template <typename Sink>
  std::size_t feed(std::span<const std::uint8_t> bytes, Sink&& sink) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto value = push(bytes[i]);
      if (!value) continue;
      if constexpr (std::is_same_v<std::invoke_result_t<Sink&, std::uint16_t, std::size_t>, bool>) {
        if (!sink(*value, i)) return i + 1;
      } else {
        sink(*value, i);
      }
    }
    return bytes.size();
  }

  // Forgets the line in progress and skips up to the next LF.
  void resync() noexcept;

  const Counters& counters() const noexcept { return counters_; }

 private:
  std::optional<std::uint16_t> end_line() noexcept;
  void start_line() noexcept;

  Counters counters_;
  std::uint32_t value_ = 0;  // at most 99999: digits past max_digits are not added
  std::uint8_t digits_ = 0;
  bool synced_ = false;      // an LF has been seen since the start or resync()
  bool after_lf_ = false;    // a CR now would be the second byte of the terminator
  bool cr_pending_ = false;  // a CR that is good only if the LF comes next
  bool bad_ = false;
};

}  // namespace adcmon
