#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "unique_fd.h"

namespace vboard {

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// What the tables of a file within the size limit may take in memory: every
// symbol and section costs its record and its name, and a hostile file can
// point many entries at one long name.
constexpr std::uint64_t max_table_bytes = 2 * max_image_file_bytes;

std::string size_limit() {
  return "at most " + std::to_string(max_image_file_bytes / mib) +
         " MiB (256 KiB of flash plus its symbols and debug sections)";
}

[[noreturn]] void too_large(const std::string& name, const std::string& size) {
  throw std::runtime_error(name + ": " + size + ", too large for an image: " + size_limit());
}

[[noreturn]] void system_failure(const std::string& name, const char* what) {
  throw std::runtime_error(name + ": " + what + ": " + std::strerror(errno));
}

// The whole file, refused before it is read when a regular file is too large,
// and as soon as more than the limit has come from anything else (a pipe, a device).
std::vector<std::uint8_t> read_bounded(const std::filesystem::path& path) {
  const std::string name = path.string();
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) system_failure(name, "cannot open");
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) system_failure(name, "cannot read");
  const bool regular = S_ISREG(status.st_mode);
  if (regular && static_cast<std::uint64_t>(status.st_size) > max_image_file_bytes) {
    too_large(name, std::to_string(status.st_size) + " bytes");
  }
  // One byte past the limit tells a stream that is too long; the buffer never grows beyond it.
  const std::size_t most = max_image_file_bytes + 1;
  std::vector<std::uint8_t> file;
  file.reserve(regular ? std::min<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, most) : most);
  for (;;) {
    if (file.size() > max_image_file_bytes) too_large(name, "more than " + std::to_string(max_image_file_bytes) + " bytes");
    const std::size_t old_size = file.size();
    file.resize(std::min(old_size + 64 * 1024, most));
    const ssize_t n = ::read(fd.get(), file.data() + old_size, file.size() - old_size);
    file.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return file;
    if (n < 0 && errno != EINTR) system_failure(name, "cannot read");
  }
}

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

class Checker {
 public:
  explicit Checker(const std::string& name) : name_(name) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(name_ + ": not a usable ARM ELF image: " + what);
  }
  // With libelf's reason: elf_errno() takes the error of the call that just
  // failed and clears it, where elf_errmsg(-1) would repeat an older one.
  [[noreturn]] void fail_elf(const std::string& what) const {
    const int error = elf_errno();
    fail(what + ": " + (error != 0 ? elf_errmsg(error) : "libelf gives no reason"));
  }

  // A table of count entries of entry_size bytes at offset, as the header describes it.
  void entry_size(const char* what, std::uint64_t count, std::uint64_t size, std::uint64_t expected) const {
    if (count != 0 && size != expected) {
      fail(std::string(what) + " entries of " + std::to_string(size) + " bytes, not " + std::to_string(expected));
    }
  }
  void table(const char* what, std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size,
             std::uint64_t file_size) const {
    if (count != 0 && (offset > file_size || (file_size - offset) / entry_size < count)) {
      fail(std::string(what) + " table (" + std::to_string(count) + " entries at offset " + std::to_string(offset) +
           ") runs past the end of the file (" + std::to_string(file_size) + " bytes)");
    }
  }

  void within_file(const std::string& what, std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) const {
    if (offset > file_size || file_size - offset < size) {
      fail(what + " (" + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
           ") runs past the end of the file (" + std::to_string(file_size) + " bytes)");
    }
  }

  // Charges what a retained record costs against the table budget.
  void retain(std::uint64_t bytes) {
    retained_ += bytes;
    if (retained_ > max_table_bytes) {
      fail("symbol and section tables over " + std::to_string(max_table_bytes / mib) + " MiB in memory");
    }
  }

  std::string name_at(Elf* elf, std::size_t table, std::uint32_t offset, const std::string& what) {
    const char* text = elf_strptr(elf, table, offset);
    if (text == nullptr) fail_elf(what + ": name at " + std::to_string(offset) + " outside string table " +
                                  std::to_string(table));
    std::string name(text);
    retain(name.size());
    return name;
  }

 private:
  const std::string& name_;
  std::uint64_t retained_ = 0;
};

// What the board takes, for a file that is something else.
constexpr const char* takes_elf =
    "the board takes an ELF executable: the linker's output (the .elf), not objcopy's .bin or .hex made from it";

bool hex_digits(const std::vector<std::uint8_t>& file, std::size_t from, std::size_t count) {
  if (file.size() < from + count) return false;
  return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(from),
                     file.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](std::uint8_t c) { return std::isxdigit(c) != 0; });
}

// Names the formats a firmware build also writes, which users pass by mistake.
std::string not_elf(const std::vector<std::uint8_t>& file) {
  if (file.empty()) return std::string("an empty file: ") + takes_elf;
  // ":LLAAAATT", Intel HEX's record; "S0", "S1".. then hex, Motorola S-records.
  if (file[0] == ':' && hex_digits(file, 1, 8)) return std::string("an Intel HEX file (objcopy -O ihex): ") + takes_elf;
  if (file[0] == 'S' && hex_digits(file, 1, 3)) return std::string("a Motorola S-record file (objcopy -O srec): ") + takes_elf;
  // A raw image starts with the vector table: an SP in SRAM, a Thumb reset address in flash.
  if (file.size() >= 8) {
    const auto word = [&file](std::size_t at) {
      return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 | std::uint32_t{file[at + 2]} << 16 |
             std::uint32_t{file[at + 3]} << 24;
    };
    const std::uint32_t sp = word(0), reset = word(4);
    if (sp >= 0x2000'0000 && sp <= 0x2000'8000 && reset < 0x4'0000 && (reset & 1U) != 0) {
      return std::string("a raw binary (objcopy -O binary, what lm4flash takes) with no load address or symbols: ") +
             takes_elf;
    }
  }
  return std::string("no ELF magic: ") + takes_elf;
}

// The header as the file holds it, checked before libelf sees the file:
// libelf trusts the entry sizes and sizes its section array by the count.
Elf32_Ehdr checked_header(const std::vector<std::uint8_t>& file, const Checker& check) {
  if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) check.fail(not_elf(file));
  if (file.size() < EI_NIDENT || file[EI_CLASS] != ELFCLASS32) check.fail("not 32-bit");
  if (file[EI_DATA] != ELFDATA2LSB) check.fail("not little-endian");
  // libelf takes a file of another version for no ELF at all, without an error to say so.
  if (file[EI_VERSION] != EV_CURRENT) {
    check.fail("ELF version " + std::to_string(file[EI_VERSION]) + ", not " + std::to_string(EV_CURRENT));
  }
  if (file.size() < sizeof(Elf32_Ehdr)) check.fail("truncated header");
  Elf32_Ehdr header;
  Elf_Data to{&header, ELF_T_EHDR, EV_CURRENT, sizeof header, 0, 0};
  Elf_Data from{const_cast<std::uint8_t*>(file.data()), ELF_T_EHDR, EV_CURRENT, sizeof header, 0, 0};
  if (elf32_xlatetom(&to, &from, ELFDATA2LSB) == nullptr) check.fail_elf("header");
  if (header.e_machine != EM_ARM) check.fail("not an ARM image");
  if (header.e_type == ET_REL) check.fail("a relocatable object (.o), not an executable: link it into an .elf");
  if (header.e_type != ET_EXEC) check.fail("not an executable");
  check.entry_size("program header", header.e_phnum, header.e_phentsize, sizeof(Elf32_Phdr));
  check.entry_size("section header", header.e_shnum, header.e_shentsize, sizeof(Elf32_Shdr));
  // Counts in the first section header instead: only for tens of thousands of entries, never an image's.
  if (header.e_phnum == PN_XNUM) check.fail("extended program header numbering (65535 or more segments)");
  if (header.e_shoff != 0 && header.e_shnum == 0) check.fail("extended section numbering (65280 or more sections)");
  if (header.e_shstrndx == SHN_XINDEX) check.fail("extended section name table index");
  check.table("program header", header.e_phoff, header.e_phnum, sizeof(Elf32_Phdr), file.size());
  check.table("section header", header.e_shoff, header.e_shnum, sizeof(Elf32_Shdr), file.size());
  if (header.e_shnum != 0 && header.e_shstrndx >= header.e_shnum) {
    check.fail("section name table " + std::to_string(header.e_shstrndx) + " of " + std::to_string(header.e_shnum) +
               " sections");
  }
  return header;
}

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) { return parse(read_bounded(path), path.string()); }

ElfImage ElfImage::parse(std::vector<std::uint8_t> file, const std::string& name) {
  if (file.size() > max_image_file_bytes) too_large(name, std::to_string(file.size()) + " bytes");
  static const bool libelf_ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!libelf_ready) throw std::runtime_error(name + ": libelf does not support this ELF version");
  Checker check(name);
  const Elf32_Ehdr header = checked_header(file, check);
  (void)elf_errno();  // what an earlier file left
  const std::unique_ptr<Elf, ElfEnd> elf(elf_memory(reinterpret_cast<char*>(file.data()), file.size()));
  if (!elf) check.fail_elf("libelf refuses it");
  if (elf_kind(elf.get()) != ELF_K_ELF) check.fail("libelf does not take it for an ELF file");

  ElfImage image;
  image.entry_ = header.e_entry;

  // Every header and symbol is copied out by gelf_get*: in place (libelf's
  // elf32_get* on this host) one at an odd offset would be a misaligned read.
  std::uint64_t loaded = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
      check.fail_elf("program header " + std::to_string(i));
    }
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const std::string what = "segment " + std::to_string(i);
    if (ph.p_filesz > ph.p_memsz) check.fail(what + " larger in the file than in memory");
    check.within_file(what, ph.p_offset, ph.p_filesz, file.size());
    if (ph.p_paddr + ph.p_memsz > std::uint64_t{1} << 32) {
      check.fail(what + " runs past the end of the 32-bit address space");
    }
    // Loadable segments do not share file bytes: more in all than the file holds is a loop of copies.
    loaded += ph.p_filesz;
    if (loaded > file.size()) check.fail("loadable segments hold more bytes than the file");
    const auto* bytes = file.data() + ph.p_offset;
    // A 32-bit file's fields fit their 32-bit records.
    image.segments_.push_back(Segment{static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_vaddr),
                                      static_cast<std::uint32_t>(ph.p_memsz), ph.p_flags,
                                      std::vector<std::uint8_t>(bytes, bytes + ph.p_filesz)});
  }

  for (std::size_t index = 0; index < header.e_shnum; ++index) {
    const std::string what = "section " + std::to_string(index);
    Elf_Scn* section = elf_getscn(elf.get(), index);
    GElf_Shdr sh;
    if (section == nullptr || gelf_getshdr(section, &sh) == nullptr) check.fail_elf(what);
    check.retain(sizeof(Section));
    Section record{check.name_at(elf.get(), header.e_shstrndx, sh.sh_name, what), sh.sh_type,
                   static_cast<std::uint32_t>(sh.sh_flags), static_cast<std::uint32_t>(sh.sh_addr),
                   static_cast<std::uint32_t>(sh.sh_size)};
    if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL) {
      check.within_file(what + " " + record.name, sh.sh_offset, sh.sh_size, file.size());
    }
    image.sections_.push_back(std::move(record));
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_entsize != sizeof(Elf32_Sym)) {
      check.fail(what + ": symbols of " + std::to_string(sh.sh_entsize) + " bytes, not " +
                 std::to_string(sizeof(Elf32_Sym)));
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) check.fail_elf(what + ": symbol table");
    const std::size_t count = data->d_size / sizeof(Elf32_Sym);
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        check.fail_elf(what + ": symbol " + std::to_string(i));
      }
      if (sym.st_name == 0) continue;
      check.retain(sizeof(Symbol));
      image.symbols_.push_back(Symbol{check.name_at(elf.get(), sh.sh_link, sym.st_name, "symbol " + std::to_string(i)),
                                      static_cast<std::uint32_t>(sym.st_value), static_cast<std::uint32_t>(sym.st_size),
                                      static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info))});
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
