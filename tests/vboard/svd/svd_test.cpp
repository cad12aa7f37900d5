// The SVD the board writes, parsed back with libxml2: valid against the
// basic structure of the format, and every register in it what the models
// answer on the bus of a board fresh out of reset (its name, its reset value,
// a read-only one unchanged by a store), and every register the bus answers
// in it; a few checked against the data sheet's addresses written out here.
#include "svd.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/xml_schema.h"

namespace vboard {
namespace {

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

struct Open final : AnalogInput {
  std::optional<std::uint16_t> sample(Ticks) override { return 0; }
};

constexpr Ticks clock = piosc_period;  // of the 16 MHz reset clock

// A board out of reset with every modelled module's clock on and ready, and
// the ports on the AHB apertures when asked: the state a debugger reads in.
class OpenBoard {
 public:
  explicit OpenBoard(bool ahb = false, bool gates = true) : board_(input_) {
    auto& bus = board_.bus();
    if (!gates) return;
    bus.write(0x400F'E604, 0x3F, 0);  // RCGCTIMER
    bus.write(0x400F'E608, 0x3F, 0);  // RCGCGPIO
    bus.write(0x400F'E618, 0xFF, 0);  // RCGCUART
    bus.write(0x400F'E638, 0x03, 0);  // RCGCADC
    if (ahb) bus.write(0x400F'E06C, 0x3F, 0);  // GPIOHBCTL
    board_.advance(now_);
  }
  Board& board() { return board_; }
  Access read(std::uint32_t address) { return board_.bus().read(address, now_); }
  Access write(std::uint32_t address, std::uint32_t value) { return board_.bus().write(address, value, now_); }

 private:
  Open input_;
  Board board_;
  Ticks now_ = 10 * clock;
};

std::string text(xmlNode* node) {
  std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(node), xmlFree);
  return content ? reinterpret_cast<const char*>(content.get()) : "";
}

xmlNode* child(xmlNode* parent, const char* name) {
  for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0) return n;
  }
  return nullptr;
}

std::vector<xmlNode*> children(xmlNode* parent, const char* name) {
  std::vector<xmlNode*> out;
  for (xmlNode* n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0) out.push_back(n);
  }
  return out;
}

std::uint32_t number(xmlNode* node) { return static_cast<std::uint32_t>(std::stoul(text(node), nullptr, 0)); }

// A register as the file gives it, at its absolute address.
struct SvdRegister {
  std::string peripheral;
  std::string name;
  std::uint32_t address;
  std::uint32_t reset;
  std::string access;
  bool read_modifies;
  bool derived;  // of a peripheral derived from another (a port's AHB aperture)
};

std::vector<SvdRegister> registers_of(xmlDoc* doc) {
  std::vector<SvdRegister> out;
  std::map<std::string, xmlNode*> by_name;
  for (xmlNode* p : children(child(xmlDocGetRootElement(doc), "peripherals"), "peripheral")) {
    const std::string name = text(child(p, "name"));
    by_name[name] = p;
    const std::uint32_t base = number(child(p, "baseAddress"));
    xmlNode* source = p;
    std::unique_ptr<xmlChar, decltype(xmlFree)> derived(xmlGetProp(p, BAD_CAST "derivedFrom"), xmlFree);
    if (derived) source = by_name.at(reinterpret_cast<const char*>(derived.get()));
    for (xmlNode* r : children(child(source, "registers"), "register")) {
      out.push_back({name, text(child(r, "name")), base + number(child(r, "addressOffset")),
                     number(child(r, "resetValue")), text(child(r, "access")), child(r, "readAction") != nullptr,
                     derived != nullptr});
    }
  }
  return out;
}

std::string validate(xmlDoc* doc) { return test_support::validate_against(doc, SVD_XSD); }

class SvdTest : public testing::Test {
 protected:
  void SetUp() override {
    Open input;
    const Board board(input);
    text_ = svd_document(board);
    doc_.reset(xmlReadMemory(text_.data(), static_cast<int>(text_.size()), "board.svd", nullptr, XML_PARSE_NONET));
    ASSERT_NE(doc_, nullptr) << text_.substr(0, 200);
    registers_ = registers_of(doc_.get());
  }
  const SvdRegister* find(const std::string& peripheral, const std::string& name) const {
    for (const auto& r : registers_) {
      if (r.peripheral == peripheral && r.name == name) return &r;
    }
    return nullptr;
  }

  std::string text_;
  Doc doc_{nullptr, xmlFreeDoc};
  std::vector<SvdRegister> registers_;
};

TEST_F(SvdTest, IsValidAgainstTheBasicStructureOfTheFormat) {
  EXPECT_EQ(validate(doc_.get()), "");
  EXPECT_GT(registers_.size(), 500U);  // a sign the walk found the peripherals at all
}

// Each register of the file, on its own fresh board: the model names it,
// reads its reset value there, and keeps a read-only one through a store.
TEST_F(SvdTest, EveryRegisterIsWhatTheModelAnswersAtItsAddress) {
  for (const auto& r : registers_) {
    SCOPED_TRACE(r.peripheral + "." + r.name);
    // System control as it comes out of reset: opening the gates writes its registers.
    OpenBoard board(r.derived, r.peripheral != "SYSCTL");
    const Access read = board.read(r.address);
    if (r.access == "write-only") {
      // Reads 0 or reaches nothing; a store is taken.
      EXPECT_TRUE(read.result != Access::Result::ok || read.value == 0);
      EXPECT_EQ(board.write(r.address, 0).result, Access::Result::ok);
      continue;
    }
    ASSERT_EQ(read.result, Access::Result::ok);
    EXPECT_EQ(read.register_name, r.name);
    // GPIODATA reads the pins, not its latch: PC0-3 come up pulled up for JTAG.
    const bool pins = r.name == "GPIODATA" && r.peripheral.starts_with("GPIOC");
    EXPECT_EQ(read.value, pins ? 0x0FU : r.reset) << std::hex << "at 0x" << r.address;
    if (r.access == "read-only" && !r.read_modifies) {
      board.write(r.address, ~r.reset);
      EXPECT_EQ(board.read(r.address).value, r.reset) << std::hex << "at 0x" << r.address;
    }
  }
}

// The other way round: every word the bus answers in a model's block is in
// the file, so a register added to a model's decoding cannot be missing.
TEST_F(SvdTest, EveryWordTheBusAnswersIsInTheFile) {
  std::set<std::uint32_t> listed;
  for (const auto& r : registers_) listed.insert(r.address);
  for (const bool ahb : {false, true}) {
    OpenBoard board(ahb);
    for (const auto& region : board.board().bus().regions()) {
      for (std::uint32_t at = region.base; at - region.base < region.size; at += 4) {
        // GPIODATA answers at every word of 0x000..0x3FC, each a mask of its pins; the file lists 0x3FC.
        if (region.model->name().starts_with("GPIO") && (at & 0xFFF) < 0x3FC) continue;
        if (board.read(at).result != Access::Result::ok) continue;
        EXPECT_TRUE(listed.contains(at)) << std::hex << "0x" << at << " (" << board.read(at).register_name
                                         << ") answers but is not in the file";
      }
    }
  }
}

// By the data sheet's addresses and reset values, written out here rather than taken from the models.
struct Known {
  const char* peripheral;
  const char* name;
  std::uint32_t address;
  std::uint32_t reset;
  const char* access;
};

void PrintTo(const Known& k, std::ostream* os) { *os << k.peripheral << "." << k.name; }

class KnownRegister : public SvdTest, public testing::WithParamInterface<Known> {};

TEST_P(KnownRegister, HasTheDataSheetsAddressResetValueAndAccess) {
  const auto& k = GetParam();
  const auto* r = find(k.peripheral, k.name);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->address, k.address);
  EXPECT_EQ(r->reset, k.reset);
  EXPECT_EQ(r->access, k.access);
}

INSTANTIATE_TEST_SUITE_P(
    DataSheet, KnownRegister,
    testing::Values(Known{"UART0", "UARTFR", 0x4000'C018, 0x90, "read-only"},
                    Known{"UART0", "UARTCTL", 0x4000'C030, 0x300, "read-write"},
                    Known{"UART0", "UARTICR", 0x4000'C044, 0, "write-only"},
                    Known{"GPIOF", "GPIOCR", 0x4002'5524, 0xFE, "read-write"},
                    Known{"GPIOF", "GPIODATA", 0x4002'53FC, 0, "read-write"},
                    Known{"GPIOF_AHB", "GPIODIR", 0x4005'D400, 0, "read-write"},
                    Known{"ADC0", "ADCSSFSTAT3", 0x4003'80AC, 0x100, "read-only"},
                    Known{"ADC0", "ADCPC", 0x4003'8FC4, 0x7, "read-write"},
                    Known{"SYSCTL", "RCGCGPIO", 0x400F'E608, 0, "read-write"},
                    Known{"SYSCTL", "PRGPIO", 0x400F'EA08, 0, "read-only"},
                    Known{"SysTick", "STCTRL", 0xE000'E010, 0x4, "read-write"},
                    Known{"NVIC", "ISER0", 0xE000'E100, 0, "read-write"},
                    Known{"SCS", "CPACR", 0xE000'ED88, 0, "read-write"},
                    Known{"TIMER0", "GPTMTAILR", 0x4003'0028, 0xFFFF'FFFF, "read-write"}),
    [](const auto& param_info) { return std::string(param_info.param.peripheral) + "_" + param_info.param.name; });

// A read that takes data is marked, so that a debugger does not read it on its own.
TEST_F(SvdTest, AReadThatTakesDataIsMarked) {
  for (const auto* name : {"UARTDR"}) EXPECT_TRUE(find("UART0", name)->read_modifies);
  EXPECT_TRUE(find("ADC0", "ADCSSFIFO3")->read_modifies);
  EXPECT_TRUE(find("SysTick", "STCTRL")->read_modifies);
  EXPECT_FALSE(find("UART0", "UARTFR")->read_modifies);
}

// The executable: to a file, to stdout, and its refusals.
struct Run {
  int exit_code;
  std::string out;
  std::string err;
};

// stdout to `out` if given (a device such as /dev/full, never read back), else to a file that is.
Run run(const std::string& arguments, const ScratchDir& dir, std::filesystem::path out = {}) {
  const bool keep = out.empty();
  if (keep) out = dir.file("out");
  const auto err = dir.file("err");
  const std::string command = std::string(VBOARD_EXECUTABLE) + " " + arguments + " >" + out.string() + " 2>" +
                              err.string();
  const int status = std::system(command.c_str());
  const auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, keep ? slurp(out) : "", slurp(err)};
}

TEST_F(SvdTest, TheExecutableWritesTheSameFileToAPathOrToStdout) {
  ScratchDir dir;
  const auto path = dir.file("board.svd");
  const auto to_file = run("--svd " + path.string(), dir);
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  std::ifstream in(path, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), text_);
  const auto to_stdout = run("--svd -", dir);
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, text_);
}

struct Refusal {
  const char* name;
  const char* arguments;
  int exit_code;
  const char* message;
  const char* stdout_path = nullptr;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SvdRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(SvdRefusal, EndsWithItsCodeAndSaysWhy) {
  ScratchDir dir;
  const auto* out = GetParam().stdout_path;
  const auto r = run(GetParam().arguments, dir, out != nullptr ? std::filesystem::path(out) : std::filesystem::path());
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SvdRefusal,
    testing::Values(Refusal{"NoSuchDirectory", "--svd /nonexistent-dir/board.svd", 3,
                            "--svd /nonexistent-dir/board.svd: cannot open: No such file or directory"},
                    // The write itself fails (ENOSPC): an error, never a normal end.
                    Refusal{"DeviceFull", "--svd /dev/full", 3, "--svd /dev/full: cannot write: No space left on device"},
                    Refusal{"StdoutFull", "--svd -", 3, "--svd standard output: cannot write: No space left", "/dev/full"},
                    Refusal{"NoImage", "--no-realtime", 1, "image is required"},
                    // With other options the image is required, so that --scenario cannot take it.
                    Refusal{"SvdWithOptionsButNoImage", "--svd /dev/null --no-realtime", 1, "image is required"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vboard
