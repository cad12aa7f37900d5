// The GDB remote protocol's encodings, apart from any socket: packet framing,
// hex and binary data, and the address ranges packets carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb::protocol {

// Modulo-256 sum of the bytes between '$' and '#'.
std::uint8_t checksum(std::string_view payload);
// "$payload#xx"; the payload must already be escaped where it carries binary data.
std::string frame(std::string_view payload);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// A register as the 'g' and 'p' packets carry it: target (little-endian) byte order.
std::string register_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_register_hex(std::string_view text);
// A number as in addresses, lengths and register numbers: big-endian hex, up to 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text);

// '#', '$', '}' and '*' become '}' followed by the byte xor 0x20.
std::string escape_binary(std::string_view data);
// nullopt for a '}' at the very end.
std::optional<std::string> unescape_binary(std::string_view data);

// "a,b" or "a,b:rest" (with_data): the two numbers and what follows the colon.
struct Range {
  std::uint32_t address, length;
  std::string_view data;
};
std::optional<Range> parse_range(std::string_view args, bool with_data);

}  // namespace vboard::gdb::protocol
