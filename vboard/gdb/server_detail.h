// What the server's units share and no user of the server needs: how often
// their waits look at the sockets, and the wording of their log lines.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "target.h"

namespace vboard::gdb::detail {

// The longest a wait goes without asking give_up: a signal that lands just
// before a wait begins is still seen.
inline constexpr int wait_slice_ms = 200;
// While the target runs its slices ask for interrupts far more often than a
// person notices; the sockets are looked at no more often than this.
inline constexpr auto socket_check_interval = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

inline std::string system_error(const std::string& what, int error = errno) {
  return what + ": " + std::strerror(error);
}

inline std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// A stop reported as exited or a fault: nothing more to run or debug.
inline bool run_is_over(StopCause cause) { return cause == StopCause::exited || cause == StopCause::fault; }

}  // namespace vboard::gdb::detail
