#include "text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vboard::ci {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Escape* find_escape(char letter) {
  for (const auto& escape : escapes) {
    if (escape.letter == letter) return &escape;
  }
  return nullptr;
}

}  // namespace

std::string escape_forms() {
  std::string forms;
  for (const auto& escape : escapes) forms += std::string{'\\', escape.letter, ' '};
  return forms + "\\xNN";
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw std::invalid_argument("a backslash ends the text");
    if (const auto* escape = find_escape(text[i])) {
      out += escape->byte;
    } else if (text[i] == 'x') {
      const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (high < 0 || low < 0) throw std::invalid_argument("\\x takes two hex digits");
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      throw std::invalid_argument(std::string("unknown escape \\") + text[i] + " (" + escape_forms() + ")");
    }
  }
  return out;
}

std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out = "\"";
  if (bytes.size() > limit) {
    out += "...";
    bytes = bytes.substr(bytes.size() - limit);
  }
  for (const char c : bytes) {
    const auto* escape = std::find_if(escapes.begin(), escapes.end(), [c](const Escape& e) { return e.byte == c; });
    if (escape != escapes.end()) {
      out += std::string{'\\', escape->letter};
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += hex;
    }
  }
  return out + "\"";
}

std::optional<Ticks> parse_duration(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || !std::isfinite(value) || value < 0) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  double scale = 0;
  if (unit == "s") {
    scale = 1;
  } else if (unit == "ms") {
    scale = 1e-3;
  } else if (unit == "us") {
    scale = 1e-6;
  } else {
    return std::nullopt;
  }
  return ticks_from_seconds(value * scale);
}

std::string at_time(Ticks time) {
  char text[48];
  std::snprintf(text, sizeof text, "t=%.6f s", to_seconds(time));
  return text;
}

}  // namespace vboard::ci
