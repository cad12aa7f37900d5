// One line per peripheral access (--trace): when, from where, what.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bus.h"
#include "output.h"
#include "peripheral.h"

namespace vboard {

struct AccessRecord {
  Ticks time = 0;
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  std::uint32_t value = 0;  // read: what the register gave (a bit-band read: the word); write: what it stored
  unsigned size = 4;
  bool write = false;
  Access::Result result = Access::Result::ok;
  std::string_view device;         // static names from the models
  std::string_view register_name;  // empty if the model has none there
};

// "0.000001250 0x0000035a W UART0 UARTCTL 0x4000c030 0x00000300", with the
// bus result appended when it is not ok and the size when it is not a word.
std::string format_access(const AccessRecord& record);

// Streams records to a file. Throws posix::OutputError (a std::runtime_error)
// naming the file when it cannot be created or written; a FIFO waits for its
// reader, and a slow reader is waited for, until `stop` is requested.
class TraceWriter {
 public:
  explicit TraceWriter(const std::filesystem::path& path, posix::StopSource stop = {});
  void write(const AccessRecord& record);
  void flush();

 private:
  static constexpr std::size_t piece = 64 * 1024;  // written at a time

  std::optional<posix::Output> file_;
  std::string buffer_;  // its first used_ bytes are lines not yet written
  std::size_t used_ = 0;
};

}  // namespace vboard
