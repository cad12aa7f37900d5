// Texts and times as the run's checks read and print them: C-style escapes
// in command-line texts, quoting of serial bytes for one-line messages, and
// virtual durations with their units.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "peripheral.h"

namespace vboard::ci {

// The one-letter escapes a text takes, as C writes them; \xNN besides.
struct Escape {
  char letter;  // after the backslash
  char byte;
};
inline constexpr std::array<Escape, 5> escapes{{{'n', '\n'}, {'r', '\r'}, {'t', '\t'}, {'\\', '\\'}, {'"', '"'}}};

// "\n \r \t \\ \" \xNN": every escape unescape() takes, for help texts and errors.
std::string escape_forms();

// "1638\n\r" with the escapes above; throws std::invalid_argument for
// another escape or a trailing backslash.
std::string unescape(std::string_view text);

// The bytes in double quotes with the escapes above for anything not
// printable ASCII; of a longer text only the last `limit` bytes, after "...".
std::string printable(std::string_view bytes, std::size_t limit = 80);

// "2s", "50ms", "100us", "1.5s": nullopt for no number, no unit, another unit or a negative value.
std::optional<Ticks> parse_duration(std::string_view text);

// "t=1.234567 s": a virtual time for messages.
std::string at_time(Ticks time);

}  // namespace vboard::ci
