// The scenario parser on texts given to it, and the vboard executable on
// scenarios that once exhausted memory or ran on after a signal: each text's
// bytes as its escapes mean them, the format's bounds however aliases
// repeat a map or a text, and a long delay that SIGTERM or SIGINT ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analog_inputs.h"
#include "elf_image.h"
#include "machine.h"
#include "runner.h"
#include "exit_codes.h"
#include "pins.h"
#include "scenario.h"
#include "support/child_process.h"
#include "support/vboard_run.h"

namespace vboard::ci {
namespace {

namespace limits = scenario_limits;

Scenario parse(const std::string& text) { return parse_scenario(text, "s.yaml", "/nonexistent"); }

// The message of the ScenarioError that `text` gives; empty if it parses.
std::string refusal(const std::string& text) {
  try {
    parse(text);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

struct TextCase {
  const char* name;
  const char* yaml;   // the value of a wait-serial step
  std::string bytes;  // what it waits for
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class SerialText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SerialText, IsTheBytesItsEscapesMean) {
  const auto scenario = parse(std::string("steps:\n  - wait-serial: ") + GetParam().yaml + "\n");
  ASSERT_EQ(scenario.steps.size(), 1u);
  EXPECT_EQ(std::get<WaitSerial>(scenario.steps[0].action).text, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, SerialText,
    ::testing::Values(
        // \xNN is that byte, as on the command line.
        TextCase{"HexEscapeIsOneByte", R"("\xff")", "\xff"},
        TextCase{"HexEscapesPastAscii", R"("\x80\x81\xfe")", "\x80\x81\xfe"},
        TextCase{"HexEscapesOfUtf8", R"("\xc3\xbf")", "\xc3\xbf"},
        TextCase{"HexEscapeOfAscii", R"("\x41\x0a")", "A\n"},
        TextCase{"CommandLineEscapes", R"("1638\n\r\t\\\"")", "1638\n\r\t\\\""},
        // A character is its UTF-8, written as itself or as \u or \U.
        TextCase{"CharacterAsItself", "\"\xc3\xbf\xc2\xb0" "C\"", "\xc3\xbf\xc2\xb0" "C"},
        TextCase{"CharacterAsU", R"("\u00ff\u00b0")", "\xc3\xbf\xc2\xb0"},
        TextCase{"CharacterAsBigU", R"("\U0001F600")", "\xf0\x9f\x98\x80"},
        TextCase{"NamedEscapesAreCharacters", R"("\N\_\L")", "\xc2\x85\xc2\xa0\xe2\x80\xa8"},
        TextCase{"AllMixed", "\"\\xff\xc3\xbf\\u00ff\\xff\\N\\x80\"", "\xff\xc3\xbf\xc3\xbf\xff\xc2\x85\x80"},
        // Folded lines, escaped line breaks, anchors, tags and flow context.
        TextCase{"FoldedLines", "\"\\xfd\n      \\xfe\"", "\xfd \xfe"},
        TextCase{"EscapedLineBreak", "\"\\xfd\\\n      \\xfe\"", "\xfd\xfe"},
        TextCase{"CrLfLines", "\"\\xfd\r\n      \\xfe\"", "\xfd \xfe"},
        TextCase{"Anchored", R"(&a "\xff")", "\xff"},
        TextCase{"AnchorWithAQuote", R"(&a" "\xff")", "\xff"},
        TextCase{"Tagged", R"(!!str "\xff")", "\xff"},
        TextCase{"AnchoredAndTaggedOverLines", "&a # the anchor\n      !<tag:yaml.org,2002:str>\n      \"\\xff\"",
                 "\xff"},
        TextCase{"NonSpecificTagThenPlain", "! \xc3\xbf", "\xc3\xbf"},
        // No escapes but in double quotes.
        TextCase{"SingleQuotes", R"('\xff')", "\\xff"},
        TextCase{"SingleQuotesCharacter", "'\xc3\xbf'", "\xc3\xbf"},
        TextCase{"Plain", R"(a\xff)", "a\\xff"},
        TextCase{"PlainCharacter", "\xc3\xbf", "\xc3\xbf"},
        TextCase{"Literal", "|\n      \xc3\xbf\\xff", "\xc3\xbf\\xff\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Scenario, ReadsEveryTextTheSameWay) {
  const auto scenario = parse(
      "name: &n \"\\xff\"\n"  // a name is a name: YAML's own reading
      "fail-text: [&f \"\\xfe\", *n, '\\xfd']\n"
      "steps:\n  - expect-serial: *f\n  - wait-serial: *n\n");
  EXPECT_EQ(scenario.name, "\xc3\xbf");
  EXPECT_EQ(scenario.fail_texts, (std::vector<std::string>{"\xfe", "\xff", "\\xfd"}));
  EXPECT_EQ(std::get<ExpectSerial>(scenario.steps[0].action).text, "\xfe");
  EXPECT_EQ(std::get<WaitSerial>(scenario.steps[1].action).text, "\xff");
}

TEST(Scenario, TakesAByteOrderMark) {
  const auto scenario = parse("\xef\xbb\xbfsteps:\n  - wait-serial: &a !!str \"\\xff\"\n");
  EXPECT_EQ(std::get<WaitSerial>(scenario.steps[0].action).text, "\xff");
}

TEST(Scenario, TakesTimesUpToTheLongestRun) {
  const auto scenario = parse("timeout: 1e7s\nsteps:\n  - delay: 10000000s\n");
  EXPECT_EQ(scenario.timeout, limits::duration);
  EXPECT_EQ(std::get<Delay>(scenario.steps[0].action).duration, limits::duration);
  EXPECT_EQ(limits::duration, ticks_from_seconds(max_run_seconds));
  EXPECT_EQ(refusal("timeout: 1e7s\nsteps:\n  - delay: 10000000.000001s\n"),
            "s.yaml:3: delay: \"10000000.000001s\" is longer than 10000000 s, the longest run");
  EXPECT_EQ(refusal("timeout: 1e308s\nsteps:\n  - delay: 1s\n"),
            "s.yaml:1: timeout: \"1e308s\" is longer than 10000000 s, the longest run");
}

std::string all_pins_map() {
  std::string map = "{";
  for (const auto& port : gpio_ports) {
    for (unsigned i = 0; i < port.pin_count; ++i) {
      map += std::string(map.size() > 1 ? ", " : "") + "P" + port.letter + std::to_string(i) + ": 0";
    }
  }
  return map + "}";
}

TEST(Scenario, TakesEveryPinOnceInAMap) {
  const auto scenario = parse("hold: " + all_pins_map() + "\nsteps:\n  - set-pin: " + all_pins_map() + "\n");
  EXPECT_EQ(scenario.hold.levels.size(), limits::pins_per_map);
  EXPECT_EQ(limits::pins_per_map, 43u);
  const auto one_more = all_pins_map().substr(0, all_pins_map().size() - 1) + ", PF4: 1}";
  EXPECT_EQ(refusal("steps:\n  - expect-pin: " + one_more + "\n"),
            "s.yaml:2: expect-pin: more than 43 pins (each at most once)");
}

// Aliases repeat a map or a text without the file growing: what they add up to is bounded.
TEST(Scenario, BoundsWhatAliasesAddUpTo) {
  std::string pins = "steps:\n  - set-pin: &m " + all_pins_map() + "\n";
  for (int i = 0; i < 9'990; ++i) pins += "  - expect-pin: *m\n";
  // 2,325 maps of 43 pins: the last at line 2 + 2,325.
  EXPECT_EQ(refusal(pins), "s.yaml:2327: expect-pin: the pin maps add up to more than 100000 levels");

  std::string texts = "steps:\n  - wait-serial: &t \"" + std::string(limits::text_bytes, 'x') + "\"\n";
  for (int i = 0; i < 300; ++i) texts += "  - expect-serial: *t\n";
  // 257 texts of 4,096 bytes: the last at line 2 + 256.
  EXPECT_EQ(refusal(texts), "s.yaml:258: expect-serial: the texts add up to more than 1048576 bytes");
  EXPECT_LE(texts.size(), limits::file_bytes);
}

// One pin map, aliased: 110,000 keys (the same pin) read 9,990 times, once
// about 12 GB. Under a 4 GB address space, as vboard runs in CI at most.
TEST(Scenario, AnAliasedPinMapIsRefusedWithinBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit the 4 GB address-space limit this test runs under";
#endif
  std::string keys;
  for (int i = 0; i < 110'000; ++i) keys += i == 0 ? "PF4: 0" : ", PF4: 0";
  std::string text = "steps:\n  - set-pin: &m {" + keys + "}\n";
  for (int i = 0; i < 9'990; ++i) text += "  - set-pin: *m\n";
  ASSERT_LE(text.size(), limits::file_bytes);
  ScratchDir dir;
  const auto file = dir.write("s.yaml", text);
  const auto p =
      testing::run_vboard("--scenario " + file.string(), dir, testing::firmware_elf(), "ulimit -v 4000000; ");
  EXPECT_EQ(p.exit_code, static_cast<int>(ExitCode::usage)) << p.stderr_text;
  EXPECT_NE(p.stderr_text.find(file.string() + ":2: set-pin: more than 43 pins (each at most once)"), std::string::npos)
      << p.stderr_text;
}

// A delay as long as a run may be, on images that keep the core busy, wake
// it a thousand times a second, or once every 4.19 s of virtual time (SysTick
// at its slowest, where a delay past 2^64 ps once went round for ever): a
// signal ends the run within a second.
struct SignalCase {
  const char* name;
  const char* image;  // under the firmware tree
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalInALongDelay : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalInALongDelay, EndsTheRunWithinASecond) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  const auto scenario = dir / "s.yaml";
  test_support::write_file(scenario, "timeout: 1e7s\nsteps:\n  - delay: 1e7s\n");
  test_support::ChildProcess vboard({VBOARD_EXECUTABLE, "--serial", "file:" + (dir / "serial.bin").string(),
                                        "--scenario", scenario.string(),
                                        std::string(ADCSTREAM_FIRMWARE_DIR) + "/" + GetParam().image},
                                       dir.path(), "vboard");
  std::this_thread::sleep_for(500ms);  // well into the delay
  vboard.signal(GetParam().signal);
  const auto sent = std::chrono::steady_clock::now();
  const int code = vboard.wait(10s);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(code, static_cast<int>(ExitCode::expectation_failed)) << vboard.err();
  EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_NE(vboard.err().find("interrupted at t="), std::string::npos) << vboard.err();
  EXPECT_NE(vboard.err().find("before the steps passed (step 1, delay at "), std::string::npos) << vboard.err();
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, SignalInALongDelay,
    ::testing::Values(SignalCase{"TermBusyFirmware", "adcstream.elf", SIGTERM},
                      SignalCase{"IntBusyFirmware", "adcstream.elf", SIGINT},
                      SignalCase{"TermSysTick1kHz", "tests/images/systick_wfi.elf", SIGTERM},
                      SignalCase{"TermSysTickSlowest", "tests/images/systick_slowest.elf", SIGTERM},
                      SignalCase{"IntSysTickSlowest", "tests/images/systick_slowest.elf", SIGINT},
                      SignalCase{"TermPollingTheUart", "tests/images/uart0_high_bytes.elf", SIGTERM}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An input file is read once, as the scenario is read: the run takes what
// that read made, and the file may be gone by then.
TEST(ScenarioInput, AFileIsReadOnceWhenTheScenarioIs) {
  ScratchDir dir;
  const auto csv = dir.write("mid.csv", "0,1.65\n100,1.65\n");
  const Scenario scenario = parse_scenario(
      "timeout: 1s\nsteps:\n  - set-input: csv:mid.csv\n  - wait-serial: \"\\r1638\\n\\r\"\n", "s.yaml", csv.parent_path());
  std::filesystem::remove(csv);
  ScenarioRun run(scenario, make_analog_input("const:0"));
  MachineOptions options;
  run.attach(options);
  const auto image = ElfImage::load(testing::firmware_elf());
  Machine machine(image, run.input(), std::move(options));
  const Verdict verdict = run.run(machine);
  EXPECT_EQ(verdict.code, ExitCode::ok) << verdict.message;
}

}  // namespace
}  // namespace vboard::ci
