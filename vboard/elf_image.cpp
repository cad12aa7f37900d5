#include "elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vboard {

namespace {

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& file, const std::string& name) : file_(file), name_(name) {}

  template <typename T>
  T at(std::uint64_t offset) const {
    if (offset > file_.size() || file_.size() - offset < sizeof(T)) fail("truncated");
    T value;
    std::memcpy(&value, file_.data() + offset, sizeof(T));
    return value;
  }

  std::vector<std::uint8_t> bytes(std::uint64_t offset, std::uint64_t length) const {
    if (offset > file_.size() || file_.size() - offset < length) fail("truncated");
    const auto begin = file_.begin() + static_cast<std::ptrdiff_t>(offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(length)};
  }

  std::string string_at(std::uint64_t table_offset, std::uint64_t table_size, std::uint32_t index) const {
    if (index >= table_size || table_offset + table_size > file_.size()) fail("bad string index");
    const auto* begin = reinterpret_cast<const char*>(file_.data() + table_offset + index);
    return std::string(begin, strnlen(begin, table_size - index));
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(name_ + ": not a usable ARM ELF image: " + what);
  }

 private:
  const std::vector<std::uint8_t>& file_;
  const std::string& name_;
};

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot open");
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(file, path.string());
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t>& file, const std::string& name) {
  const Reader reader(file, name);
  const auto header = reader.at<Elf32_Ehdr>(0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) reader.fail("no ELF magic");
  if (header.e_ident[EI_CLASS] != ELFCLASS32) reader.fail("not 32-bit");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) reader.fail("not little-endian");
  if (header.e_machine != EM_ARM) reader.fail("not an ARM image");
  if (header.e_type != ET_EXEC) reader.fail("not an executable");

  ElfImage image;
  image.entry_ = header.e_entry;

  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = reader.at<Elf32_Phdr>(header.e_phoff + std::uint64_t{i} * header.e_phentsize);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) reader.fail("segment larger in the file than in memory");
    image.segments_.push_back(Segment{ph.p_paddr, ph.p_vaddr, ph.p_memsz, ph.p_flags,
                                      reader.bytes(ph.p_offset, ph.p_filesz)});
  }

  if (header.e_shnum == 0) return image;
  if (header.e_shstrndx >= header.e_shnum) reader.fail("bad section name table");
  std::vector<Elf32_Shdr> headers;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    headers.push_back(reader.at<Elf32_Shdr>(header.e_shoff + std::uint64_t{i} * header.e_shentsize));
  }
  const auto& names = headers[header.e_shstrndx];
  for (const auto& sh : headers) {
    image.sections_.push_back(Section{reader.string_at(names.sh_offset, names.sh_size, sh.sh_name), sh.sh_type,
                                      sh.sh_flags, sh.sh_addr, sh.sh_size});
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_link >= headers.size()) reader.fail("bad symbol string table");
    const auto& strings = headers[sh.sh_link];
    for (std::uint32_t offset = 0; offset + sizeof(Elf32_Sym) <= sh.sh_size; offset += sizeof(Elf32_Sym)) {
      const auto sym = reader.at<Elf32_Sym>(std::uint64_t{sh.sh_offset} + offset);
      if (sym.st_name == 0) continue;
      image.symbols_.push_back(Symbol{reader.string_at(strings.sh_offset, strings.sh_size, sym.st_name),
                                      sym.st_value, sym.st_size,
                                      static_cast<std::uint8_t>(ELF32_ST_TYPE(sym.st_info))});
    }
  }
  return image;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
  const auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const Symbol& s) { return s.name == name; });
  if (it == symbols_.end()) return std::nullopt;
  return *it;
}

std::optional<Section> ElfImage::section(const std::string& name) const {
  const auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == name; });
  if (it == sections_.end()) return std::nullopt;
  return *it;
}

std::optional<std::vector<std::uint8_t>> ElfImage::read(std::uint32_t address, std::uint32_t length) const {
  for (const auto& segment : segments_) {
    const std::uint64_t start = segment.physical_address;
    if (address < start || std::uint64_t{address} + length > start + segment.memory_size) continue;
    std::vector<std::uint8_t> out(length, 0);
    const std::uint64_t offset = address - start;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (offset + i < segment.bytes.size()) out[i] = segment.bytes[offset + i];
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::read_word(std::uint32_t address) const {
  const auto bytes = read(address, 4);
  if (!bytes) return std::nullopt;
  return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
         std::uint32_t{(*bytes)[3]} << 24;
}

}  // namespace vboard
