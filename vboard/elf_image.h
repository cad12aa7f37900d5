// A 32-bit little-endian ARM ELF executable as the board and the image checks
// see it: loadable segments, section headers and the symbol table, read with
// libelf. The file is a hostile input until proven otherwise: its size is
// checked before it is read, and every count, entry size and offset in it
// before it is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct Segment {
  std::uint32_t physical_address = 0;  // where the bytes are loaded (flash for the image)
  std::uint32_t virtual_address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;  // PF_R / PF_W / PF_X
  std::vector<std::uint8_t> bytes;  // file contents; memory_size - bytes.size() more are zero
};

struct Section {
  std::string name;
  std::uint32_t type = 0;   // SHT_*
  std::uint32_t flags = 0;  // SHF_*
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0;  // for Thumb functions, bit 0 set
  std::uint32_t size = 0;
  std::uint8_t type = 0;  // STT_*
};

// The largest file taken as an image: 256 KiB of flash and, around it, the
// symbols and debug sections of a build with -g3. A larger file is refused
// before it is read.
inline constexpr std::uint64_t max_image_file_bytes = std::uint64_t{32} << 20;

class ElfImage {
 public:
  // Throws std::runtime_error naming the file and what is wrong with it (with
  // the errno's text when it cannot be opened or read).
  static ElfImage load(const std::filesystem::path& path);
  static ElfImage parse(std::vector<std::uint8_t> file, const std::string& name);

  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  std::optional<Symbol> symbol(const std::string& name) const;
  std::optional<Section> section(const std::string& name) const;
  // Bytes at a load (physical) address, from the loadable segments.
  std::optional<std::vector<std::uint8_t>> read(std::uint32_t address, std::uint32_t length) const;
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;

 private:
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace vboard
