// The ELF loader on a tiny image built here, and on hostile variants of it:
// each lie in a header, table or string reference refused with its reason,
// and files too large refused before they are read.
#include "elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vboard {
namespace {

// A vector table (SP, reset) and a branch to itself, in one loadable segment at 0.
const std::string code("\x00\x02\x00\x20\x09\x00\x00\x00\xfe\xe7\x00\x00\x00\x00\x00\x00", 16);

struct Shape {
  unsigned segments = 1;           // copies of the one loadable segment
  std::size_t long_name = 0;       // bytes of an extra symbol name
  unsigned symbols_named_long = 0; // symbols that all point at it
  bool odd_offsets = false;        // every part one byte past its alignment, as a careless tool might write it
};

// An executable as the linker lays one out: header, code, string tables,
// symbols, section headers, program headers; every offset honest.
class TinyImage {
 public:
  explicit TinyImage(const Shape& shape = {}) : odd_(shape.odd_offsets) {
    std::string strtab("\0main\0", 6);
    const auto long_at = static_cast<std::uint32_t>(strtab.size());
    strtab += std::string(shape.long_name, 'x') + '\0';
    const std::string shstrtab("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);

    append(std::string(sizeof(Elf32_Ehdr), '\0'));
    const auto text_at = append(code);
    const auto strtab_at = append(strtab);
    const auto shstrtab_at = append(shstrtab);
    std::vector<Elf32_Sym> symbols(2 + shape.symbols_named_long);
    symbols[1] = Elf32_Sym{1, 0x9, 2, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1};
    for (unsigned i = 0; i < shape.symbols_named_long; ++i) symbols[2 + i] = Elf32_Sym{long_at, 0x8, 0, 0, 0, 1};
    symbol_at = append(symbols.data(), symbols.size() * sizeof(Elf32_Sym));

    const auto section = [](std::uint32_t name, std::uint32_t type, std::uint32_t flags, std::uint32_t offset,
                            std::uint32_t size, std::uint32_t link = 0, std::uint32_t entsize = 0) {
      return Elf32_Shdr{name, type, flags, 0, offset, size, link, 0, 4, entsize};
    };
    const Elf32_Shdr sections[] = {
        {},
        section(1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_at, 16),
        section(7, SHT_SYMTAB, 0, symbol_at, static_cast<std::uint32_t>(symbols.size() * sizeof(Elf32_Sym)), 3,
                sizeof(Elf32_Sym)),
        section(15, SHT_STRTAB, 0, strtab_at, static_cast<std::uint32_t>(strtab.size())),
        section(23, SHT_STRTAB, 0, shstrtab_at, static_cast<std::uint32_t>(shstrtab.size())),
    };
    section_at = append(sections, sizeof sections);
    std::vector<Elf32_Phdr> segments(shape.segments, Elf32_Phdr{PT_LOAD, text_at, 0, 0, 16, 16, PF_R | PF_X, 4});
    program_at = append(segments.data(), segments.size() * sizeof(Elf32_Phdr));

    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x9;
    header.e_phoff = program_at;
    header.e_shoff = section_at;
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = static_cast<Elf32_Half>(shape.segments);
    header.e_shentsize = sizeof(Elf32_Shdr);
    header.e_shnum = std::size(sections);
    header.e_shstrndx = 4;
    std::memcpy(bytes.data(), &header, sizeof header);
  }

  // Edits a structure in place, as a hostile file would hold it.
  template <typename T>
  void edit(std::size_t offset, const std::function<void(T&)>& change) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    change(value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  void header(const std::function<void(Elf32_Ehdr&)>& change) { edit<Elf32_Ehdr>(0, change); }
  void segment(unsigned i, const std::function<void(Elf32_Phdr&)>& change) {
    edit<Elf32_Phdr>(program_at + i * sizeof(Elf32_Phdr), change);
  }
  void section(unsigned i, const std::function<void(Elf32_Shdr&)>& change) {
    edit<Elf32_Shdr>(section_at + i * sizeof(Elf32_Shdr), change);
  }
  void symbol(unsigned i, const std::function<void(Elf32_Sym&)>& change) {
    edit<Elf32_Sym>(symbol_at + i * sizeof(Elf32_Sym), change);
  }

  std::string bytes;

 private:
  std::uint32_t append(const void* data, std::size_t size) {
    while (bytes.size() % 4 != 0) bytes += '\0';
    if (odd_ && !bytes.empty()) bytes += '\0';
    const auto at = static_cast<std::uint32_t>(bytes.size());
    bytes.append(static_cast<const char*>(data), size);
    return at;
  }
  std::uint32_t append(const std::string& data) { return append(data.data(), data.size()); }

  bool odd_;
  std::uint32_t symbol_at = 0, section_at = 0, program_at = 0;  // ELF32 offsets, as append() gives them
};

class ElfImageTest : public testing::Test {
 protected:
  // The loader's message for the file, or "" if it loads.
  std::string refusal(const std::string& contents) const { return refusal_of(dir.write("image.elf", contents)); }
  static std::string refusal_of(const std::filesystem::path& path) {
    try {
      ElfImage::load(path);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  ScratchDir dir;
};

class LoadTest : public ElfImageTest, public testing::WithParamInterface<bool> {};

// At odd offsets every table is read through copies: this test's loader is
// built with UBSan, which ends it at a misaligned read.
TEST_P(LoadTest, LoadsSegmentsSectionsAndSymbols) {
  const auto image = ElfImage::load(dir.write("image.elf", TinyImage(Shape{.odd_offsets = GetParam()}).bytes));
  EXPECT_EQ(image.entry(), 0x9u);
  ASSERT_EQ(image.segments().size(), 1u);
  EXPECT_EQ(std::string(image.segments()[0].bytes.begin(), image.segments()[0].bytes.end()), code);
  EXPECT_EQ(image.read_word(0), 0x2000'0200u);
  EXPECT_EQ(image.read_word(4), 0x9u);
  EXPECT_FALSE(image.read_word(14)) << "past the segment";
  ASSERT_TRUE(image.symbol("main"));
  EXPECT_EQ(image.symbol("main")->value, 0x9u);
  EXPECT_EQ(image.symbol("main")->type, STT_FUNC);
  ASSERT_TRUE(image.section(".text"));
  EXPECT_EQ(image.section(".text")->size, 16u);
  EXPECT_EQ(image.section(".text")->flags, static_cast<std::uint32_t>(SHF_ALLOC | SHF_EXECINSTR));
  EXPECT_EQ(image.sections().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoadTest, testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "AtOddOffsets" : "Aligned"; });

struct Hostile {
  const char* name;
  std::function<void(TinyImage&)> change;
  const char* error;
  Shape shape = {};
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileElfTest : public ElfImageTest, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileElfTest, IsRefusedWithItsReason) {
  TinyImage image(GetParam().shape);
  GetParam().change(image);
  const std::string message = refusal(image.bytes);
  EXPECT_NE(message.find(dir.file("image.elf").string() + ": not a usable ARM ELF image: "), std::string::npos)
      << message;
  EXPECT_NE(message.find(GetParam().error), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileElfTest, testing::Values(
    // The other formats a firmware build writes, each named, with what the board takes instead.
    Hostile{"Empty", [](TinyImage& i) { i.bytes.clear(); }, "an empty file: the board takes an ELF executable"},
    Hostile{"TextFile", [](TinyImage& i) { i.bytes = "1000\n2500\n"; },
            "no ELF magic: the board takes an ELF executable: the linker's output (the .elf), not objcopy's"},
    Hostile{"RawBinary", [](TinyImage& i) { i.bytes = code; },
            "a raw binary (objcopy -O binary, what lm4flash takes) with no load address or symbols: the board "
            "takes an ELF executable: the linker's output (the .elf)"},
    Hostile{"RawBinaryShorterThanAVectorTable", [](TinyImage& i) { i.bytes = code.substr(0, 7); }, "no ELF magic"},
    Hostile{"IntelHex", [](TinyImage& i) { i.bytes = ":1000000000800020C503000000000000000000008C\n"; },
            "an Intel HEX file (objcopy -O ihex): the board takes an ELF executable"},
    Hostile{"MotorolaSRecord", [](TinyImage& i) { i.bytes = "S00F0000737461727465722E656C66B2\n"; },
            "a Motorola S-record file (objcopy -O srec): the board takes an ELF executable"},
    Hostile{"ColonTextIsNotHex", [](TinyImage& i) { i.bytes = ":hello\n"; }, "no ELF magic: the board takes"},
    Hostile{"MagicOnly", [](TinyImage& i) { i.bytes.resize(4); }, "not 32-bit"},
    Hostile{"TruncatedHeader", [](TinyImage& i) { i.bytes.resize(40); }, "truncated header"},
    Hostile{"Class64", [](TinyImage& i) { i.bytes[EI_CLASS] = ELFCLASS64; }, "not 32-bit"},
    Hostile{"BigEndian", [](TinyImage& i) { i.bytes[EI_DATA] = ELFDATA2MSB; }, "not little-endian"},
    // libelf takes it for no ELF file and has no error to give.
    Hostile{"VersionNotCurrent", [](TinyImage& i) { i.bytes[EI_VERSION] = 2; }, "ELF version 2, not 1"},
    Hostile{"NotArm", [](TinyImage& i) { i.header([](auto& h) { h.e_machine = EM_X86_64; }); }, "not an ARM image"},
    Hostile{"Relocatable", [](TinyImage& i) { i.header([](auto& h) { h.e_type = ET_REL; }); },
            "a relocatable object (.o), not an executable: link it"},
    Hostile{"SharedObject", [](TinyImage& i) { i.header([](auto& h) { h.e_type = ET_DYN; }); }, "not an executable"},
    Hostile{"ZeroProgramHeaderSizeManyHeaders",
            [](TinyImage& i) { i.header([](auto& h) { h.e_phentsize = 0, h.e_phnum = 65535; }); },
            "program header entries of 0 bytes, not 32"},
    Hostile{"ZeroSectionHeaderSize", [](TinyImage& i) { i.header([](auto& h) { h.e_shentsize = 0; }); },
            "section header entries of 0 bytes, not 40"},
    Hostile{"ProgramHeadersPastTheEnd", [](TinyImage& i) { i.header([](auto& h) { h.e_phnum = 1000; }); },
            "program header table (1000 entries at offset"},
    Hostile{"ProgramHeaderOffsetPastTheEnd", [](TinyImage& i) { i.header([](auto& h) { h.e_phoff = 0xFFFF'FFF0; }); },
            "program header table (1 entries at offset 4294967280) runs past the end of the file"},
    Hostile{"ExtendedProgramHeaderCount", [](TinyImage& i) { i.header([](auto& h) { h.e_phnum = PN_XNUM; }); },
            "extended program header numbering"},
    Hostile{"SectionHeadersPastTheEnd", [](TinyImage& i) { i.header([](auto& h) { h.e_shnum = 200; }); },
            "section header table (200 entries at offset"},
    Hostile{"ExtendedSectionCount", [](TinyImage& i) { i.header([](auto& h) { h.e_shnum = 0; }); },
            "extended section numbering"},
    Hostile{"NameTableBeyondTheSections", [](TinyImage& i) { i.header([](auto& h) { h.e_shstrndx = 9; }); },
            "section name table 9 of 5 sections"},
    Hostile{"SegmentPastTheEnd", [](TinyImage& i) { i.segment(0, [](auto& p) { p.p_offset = 0x7FFF'FFFF; }); },
            "segment 0 (16 bytes at offset 2147483647) runs past the end of the file"},
    Hostile{"SegmentLargerInTheFile", [](TinyImage& i) { i.segment(0, [](auto& p) { p.p_filesz = 32; }); },
            "segment 0 larger in the file than in memory"},
    Hostile{"SegmentPastTheAddressSpace",
            [](TinyImage& i) { i.segment(0, [](auto& p) { p.p_paddr = 0xFFFF'FFF8; }); },
            "segment 0 runs past the end of the 32-bit address space"},
    Hostile{"SegmentsCopyingTheFileOverAndOver",
            [](TinyImage& i) {
              for (unsigned s = 0; s < 64; ++s) {
                i.segment(s, [&](auto& p) { p.p_offset = 0, p.p_filesz = p.p_memsz = static_cast<Elf32_Word>(i.bytes.size()); });
              }
            },
            "loadable segments hold more bytes than the file", Shape{.segments = 64}},
    Hostile{"SectionPastTheEnd", [](TinyImage& i) { i.section(1, [](auto& s) { s.sh_size = 0x1000'0000; }); },
            "section 1 .text (268435456 bytes at offset"},
    Hostile{"SectionNameOutsideItsTable", [](TinyImage& i) { i.section(1, [](auto& s) { s.sh_name = 5000; }); },
            "section 1: name at 5000 outside string table 4"},
    Hostile{"ZeroSymbolSize", [](TinyImage& i) { i.section(2, [](auto& s) { s.sh_entsize = 0; }); },
            "section 2: symbols of 0 bytes, not 16"},
    Hostile{"SymbolTableOfPartSymbols", [](TinyImage& i) { i.section(2, [](auto& s) { s.sh_size = 17; }); },
            "section 2: symbol table"},
    Hostile{"SymbolNameOutsideItsTable", [](TinyImage& i) { i.symbol(1, [](auto& s) { s.st_name = 4000; }); },
            "symbol 1: name at 4000 outside string table 3"},
    Hostile{"SymbolNamesInANonStringSection", [](TinyImage& i) { i.section(2, [](auto& s) { s.sh_link = 1; }); },
            "symbol 1: name at 1 outside string table 1"},
    Hostile{"SymbolsAllNamingOneLongName", [](TinyImage&) {}, "symbol and section tables over 64 MiB in memory",
            Shape{.long_name = 1 << 20, .symbols_named_long = 80}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ElfImageTest, RefusesAFileLargerThanAnImageBeforeReadingIt) {
  // 2 GiB that take no disk: read whole, the old loader took 2 GB of memory and seconds to say "no ELF magic".
  const auto path = dir.file("huge.elf");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, std::int64_t{2} << 30), 0);
    ::close(fd);
  }
  EXPECT_EQ(refusal_of(path), path.string() + ": 2147483648 bytes, too large for an image: at most 32 MiB "
                                              "(256 KiB of flash plus its symbols and debug sections)");
}

TEST_F(ElfImageTest, RefusesAnEndlessStreamOnceItPassesTheLimit) {
  EXPECT_EQ(refusal_of("/dev/zero"), "/dev/zero: more than 33554432 bytes, too large for an image: at most 32 MiB "
                                     "(256 KiB of flash plus its symbols and debug sections)");
}

TEST_F(ElfImageTest, NamesThePathAndTheSystemsReason) {
  EXPECT_EQ(refusal_of(dir.file("missing.elf")), dir.file("missing.elf").string() +
                                                     ": cannot open: No such file or directory");
  EXPECT_EQ(refusal_of(dir.file("")), dir.file("").string() + ": cannot read: Is a directory");
}

TEST_F(ElfImageTest, NamesAFileItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which may read any file";
  const auto path = dir.write("secret.elf", TinyImage().bytes);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_EQ(refusal_of(path), path.string() + ": cannot open: Permission denied");
}

}  // namespace
}  // namespace vboard
