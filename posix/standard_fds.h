// Descriptors 0, 1 and 2 open before anything else is: a program started
// with one of them closed would otherwise hand that number to the next file
// it opens, and whatever it meant for stdout would land in that file.
#pragma once

namespace posix {

// Opens /dev/null on each of fds 0-2 that is closed. Returns the set it had
// to open (bit n for fd n), or -1 if /dev/null could not be opened.
int open_standard_fds() noexcept;

inline constexpr int stdout_bit = 1 << 1;

}  // namespace posix
