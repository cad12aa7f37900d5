// The source lines and functions of an image, from its DWARF line table and
// debugging entries as elfutils' libdw reads them: which addresses belong to
// which line of which file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard::coverage {

// The image has no DWARF line information (built without -g, or stripped).
class NoLineInfo : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // past the last byte; a row of no length covers its first instruction
  std::size_t file = 0;   // index into files()
  unsigned line = 0;
};

struct Function {
  std::string name;  // the linkage name where there is one, for genhtml --demangle-cpp
  std::size_t file = 0;
  unsigned line = 0;  // of its declaration
  std::uint32_t entry = 0;
};

class LineTable {
 public:
  // Throws NoLineInfo, or std::runtime_error for a file libdw cannot read.
  static LineTable read(const std::filesystem::path& image);

  const std::vector<std::string>& files() const { return files_; }
  const std::vector<LineRange>& ranges() const { return ranges_; }
  const std::vector<Function>& functions() const { return functions_; }

 private:
  std::size_t file_index(const std::string& name);

  std::vector<std::string> files_;
  std::vector<LineRange> ranges_;
  std::vector<Function> functions_;
};

}  // namespace vboard::coverage
