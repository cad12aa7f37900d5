// The words the board's diagnostics share: addresses as 0x%08x, and a
// register as "UART0 UARTCTL (0x4000c030)".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "virtual_time.h"

namespace vboard {

// Virtual time as "1.000000000" (seconds, to the nanosecond).
inline std::string seconds(Ticks time) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(time / ticks_per_second),
                static_cast<unsigned long long>(time % ticks_per_second / ticks_per_nanosecond));
  return text;
}

inline std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

inline std::string access_name(std::string_view device, std::string_view name, std::uint32_t address) {
  std::string text(device);
  text += ' ';
  text += name.empty() ? "register" : name;
  return text + " (" + hex32(address) + ")";
}

inline std::string_view verb(bool write) { return write ? "written" : "read"; }

}  // namespace vboard
