// Whose fault an exception is: an output of the host that failed (a write,
// a file that cannot be made), or the board's own (a broken invariant, an
// index out of range, anything else): an internal error.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "exit_codes.h"
#include "output.h"

namespace vboard {

inline ExitCode failure_code(const std::exception& e) {
  const bool host = dynamic_cast<const posix::OutputError*>(&e) != nullptr ||
                    dynamic_cast<const std::system_error*>(&e) != nullptr;
  return host ? ExitCode::host_io : ExitCode::internal;
}

// "host I/O error: ..." or "internal error: ...".
inline std::string failure_text(const std::exception& e) {
  const std::string_view kind = failure_code(e) == ExitCode::host_io ? "host I/O error: " : "internal error: ";
  return std::string(kind) + e.what();
}

}  // namespace vboard
