// Line coverage of the firmware from a run: the lines of a branch the run
// never takes at 0, taken on another input; lines without code absent; an
// image without DWARF refused while its run still happens; genhtml renders
// the tracefile.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "../machine/firmware_run.h"
#include "lcov.h"
#include "line_table.h"
#include "support/vboard_run.h"

namespace vboard::testing {
namespace {

// The number of the line of app/main.cpp that holds `text`.
unsigned main_line(const std::string& text) {
  std::ifstream in(std::string(ADCSTREAM_SOURCE_DIR) + "/app/main.cpp");
  unsigned number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no line with " << text;
  return 0;
}

// DA records of one source file of a tracefile: line -> count.
std::map<unsigned, std::uint64_t> lines_of(const std::string& tracefile, const std::string& file_suffix) {
  std::map<unsigned, std::uint64_t> lines;
  std::istringstream in(tracefile);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SF:")) inside = line.ends_with(file_suffix);
    unsigned number = 0;
    unsigned long long count = 0;
    if (inside && std::sscanf(line.c_str(), "DA:%u,%llu", &number, &count) == 2) lines[number] = count;
  }
  return lines;
}

std::string coverage_of(std::string_view input) {
  FirmwareRun run(input);
  run.run(lines(3));
  coverage::ExecutionCounts counts;
  counts.add(run.machine->executed_code());
  return coverage::tracefile(coverage::LineTable::read(firmware_path("adcstream.elf")), counts, "test");
}

struct Branch {
  const char* name;
  const char* input;
  bool taken;  // the digit loops run: a value of two digits or more
};

void PrintTo(const Branch& b, std::ostream* out) { *out << b.name; }

class DigitLoops : public ::testing::TestWithParam<Branch> {};

TEST_P(DigitLoops, RunOrShowZero) {
  const auto lines = lines_of(coverage_of(GetParam().input), "/app/main.cpp");
  for (const char* body : {"++length;", "char_num[index] = string(rem);", "number_copy = (number_copy - rem) / 10;",
                           "++index;"}) {
    const unsigned line = main_line(body);
    ASSERT_TRUE(lines.contains(line)) << body << " has no code";
    if (GetParam().taken) {
      EXPECT_GT(lines.at(line), 0u) << body;
    } else {
      EXPECT_EQ(lines.at(line), 0u) << body;
    }
  }
  // Run on every input; lines without code (comments, blanks) absent.
  EXPECT_GT(lines.at(main_line("UART0_Write(char_num[a]);")), 0u);
  EXPECT_FALSE(lines.contains(main_line("// Split off every digit")));
}

INSTANTIATE_TEST_SUITE_P(Inputs, DigitLoops,
                         ::testing::Values(Branch{"Zero", "const:0", false}, Branch{"MidScale", "const:1.65", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Coverage, AnImageWithoutDwarfIsAnErrorButStillRuns) {
  ScratchDir dir;
  const auto stripped = dir.file("stripped.elf");
  const std::string strip = "arm-none-eabi-objcopy --strip-debug " + firmware_path("adcstream.elf") + " " + stripped.string();
  ASSERT_EQ(std::system(strip.c_str()), 0);
  EXPECT_THROW(coverage::LineTable::read(stripped), coverage::NoLineInfo);

  const auto p = run_vboard("--input const:0 --expect-text '0\\n\\r0\\n\\r' --coverage " + dir.file("c.info").string(),
                            dir, stripped.string());
  EXPECT_EQ(p.exit_code, static_cast<int>(ExitCode::usage)) << p.stderr_text;
  EXPECT_NE(p.stderr_text.find("vboard: coverage: " + stripped.string() + ": no DWARF"), std::string::npos)
      << p.stderr_text;
  EXPECT_NE(p.stderr_text.find("expected text \"0\\n\\r0\\n\\r\" seen"), std::string::npos) << p.stderr_text;
  EXPECT_EQ(p.serial.substr(0, 6), "0\n\r0\n\r");
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.info")));
}

TEST(Coverage, GenhtmlRendersTheTracefile) {
  if (std::system("command -v genhtml >/dev/null 2>&1") != 0) GTEST_SKIP() << "genhtml (lcov) is not on PATH";
  ScratchDir dir;
  const auto info = dir.file("c.info");
  const auto p = run_vboard("--input const:1.65 --time 0.05 --coverage " + info.string(), dir);
  ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
  EXPECT_NE(p.stderr_text.find("vboard: coverage in " + info.string() + ": lines "), std::string::npos);
  const std::string genhtml = "genhtml --quiet --demangle-cpp -o " + dir.file("html").string() + " " + info.string() +
                              " >" + dir.file("genhtml.txt").string() + " 2>&1";
  EXPECT_EQ(std::system(genhtml.c_str()), 0) << slurp(dir.file("genhtml.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("html/index.html")));
}

}  // namespace
}  // namespace vboard::testing
