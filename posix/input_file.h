// Input files read whole, but never more than a stated limit: a huge file,
// /dev/zero or an endless pipe ends in a message, not in a heap that grows
// until the program dies.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace posix {

// what() is "PATH: reason" (errno's text, or the limit that was passed).
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of `path`, at most `limit` bytes. Throws InputError.
std::string read_file(const std::string& path, std::size_t limit);

// Throws InputError unless `path` opens for reading and is not a directory.
void check_readable(const std::string& path);

// "16 MiB" or "1000 bytes", for messages that state a limit.
std::string byte_size(std::size_t bytes);

// At most `limit` characters of untrusted text, in double quotes, with
// control bytes escaped and "..." where it was cut: messages quote bad input
// this way, whatever its length.
std::string quote_prefix(std::string_view text, std::size_t limit = 40);

}  // namespace posix
