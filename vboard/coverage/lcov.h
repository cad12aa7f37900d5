// Line coverage of the firmware from the blocks the board ran: execution
// counts per instruction address, mapped through the image's line table to
// an lcov tracefile (genhtml renders it).
//
// A block counts as run whole: an instruction it skips under an IT
// condition, or after a fault inside it, still counts. A line's count is that
// of its most-run instruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line_table.h"
#include "machine.h"
#include "output.h"

namespace vboard::coverage {

// How often each instruction ran, summed over the blocks (and runs) given.
class ExecutionCounts {
 public:
  void add(std::span<const CodeRun> code);
  std::uint64_t at(std::uint32_t address) const;  // of the halfword holding `address`
  std::uint64_t most_in(std::uint32_t start, std::uint32_t end) const;

 private:
  std::vector<std::uint64_t> halfwords_;  // from address 0
};

struct Summary {
  std::size_t lines_found = 0;
  std::size_t lines_hit = 0;
  std::size_t functions_found = 0;
  std::size_t functions_hit = 0;
};

// One record per source file: every line with code (DA), 0 where none of
// it ran, and every function (FN, FNDA). `summary`, if given, gets the totals.
std::string tracefile(const LineTable& table, const ExecutionCounts& counts, const std::string& test_name,
                      Summary* summary = nullptr);

// --coverage for the command line: the line table is read and the
// tracefile created before the run, so that an image without one, or a file
// that cannot be made, is reported at once; the runs are added as they end;
// write() writes the tracefile.
class Collector {
 public:
  // Prints "vboard: coverage: ..." on stderr if the image has no line table
  // (and creates no file). Throws posix::OutputError if the tracefile cannot
  // be created; a FIFO waits for its reader, `on_wait` called once, until
  // `stop` is requested.
  Collector(const std::filesystem::path& image, std::filesystem::path tracefile, posix::StopSource stop = {},
            const std::function<void()>& on_wait = {});
  void add(std::span<const CodeRun> code) { counts_.add(code); }
  // The exit code for the coverage's part of the run: ok, usage for an
  // image without line information, host_io for a write error; each but ok
  // with its one-line message on stderr. On success prints the totals as lcov does.
  ExitCode write();

 private:
  std::filesystem::path path_;
  std::optional<LineTable> table_;
  std::optional<posix::Output> file_;
  ExecutionCounts counts_;
};

}  // namespace vboard::coverage
