// The checks through the vboard executable on the real image: each ending's
// exit code (0 passed, 20 failed, 21 timeout, 1 refused, a fault's own) and
// its one line on stderr; and malformed scenarios named by file, line and key.
#include <gtest/gtest.h>

#include <string>

#include "exit_codes.h"
#include "support/vboard_run.h"

namespace vboard::testing {
namespace {

struct Ending {
  const char* name;
  const char* arguments;
  const char* scenario;  // YAML for --scenario s.yaml, or nullptr
  ExitCode code;
  const char* line;  // what stderr must hold
  const char* image = nullptr;  // under the firmware tree, instead of the firmware
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

void expect_ending(const Ending& e, const std::string& options = "") {
  ScratchDir dir;
  dir.write("counts.txt", "100\n200\n");
  std::string arguments = options + e.arguments;
  if (e.scenario != nullptr) arguments += " --scenario " + dir.write("s.yaml", e.scenario).string();
  const auto image = e.image != nullptr ? std::string(ADCSTREAM_FIRMWARE_DIR) + "/" + e.image : firmware_elf();
  const auto p = run_vboard(arguments, dir, image);
  EXPECT_EQ(p.exit_code, static_cast<int>(e.code)) << p.stderr_text;
  EXPECT_NE(p.stderr_text.find(e.line), std::string::npos) << "expected \"" << e.line << "\" in:\n" << p.stderr_text;
}

class Endings : public ::testing::TestWithParam<Ending> {};

TEST_P(Endings, EndWithTheirCodeAndOneLine) { expect_ending(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Checks, Endings,
    ::testing::Values(
        // The command line's texts; times are exact, the board is deterministic.
        Ending{"ExpectedTextCame", "--input const:1.65 --expect-text '1638\\n\\r'", nullptr, ExitCode::ok,
               "vboard: expected text \"1638\\n\\r\" seen at t=0.006285 s\n"},
        Ending{"ExpectedTextNeverCame", "--input const:1.65 --expect-text 9999 --timeout 0.05", nullptr,
               ExitCode::timeout,
               "vboard: timeout at t=0.050000 s waiting for \"9999\"; last bytes: \"1638\\n\\r1638\\n\\r"},
        Ending{"FailTextCame", "--input const:1.65 --fail-text 38 --expect-text 3276", nullptr,
               ExitCode::expectation_failed, "vboard: fail text \"38\" seen at t=0.004197 s\n"},
        Ending{"NoFailTextToTheTimeout", "--input const:1.65 --fail-text '?' --timeout 0.05", nullptr, ExitCode::ok,
               "vboard: no fail text by t=0.050000 s\n"},
        // Scenarios.
        Ending{"StepsPass", "", "steps:\n  - set-input: const:3.3\n  - wait-serial: \"\\r3276\\n\\r\"\n",
               ExitCode::ok, "passed, 2 steps"},
        Ending{"ChannelsSetApart", "", "steps:\n  - set-input: AIN3=const:0\n  - set-input: AIN0=const:3.3\n"
               "  - wait-serial: \"\\r3276\\n\\r\"\n", ExitCode::ok, "passed, 3 steps"},
        Ending{"WaitTimesOut", "", "timeout: 100ms\nsteps:\n  - set-input: const:1.65\n  - wait-serial: \"9999\"\n",
               ExitCode::timeout, "timeout at t=0.100000 s waiting for \"9999\"; last bytes: \"...8\\n\\r1638\\n\\r"},
        Ending{"DelayPastTheTimeout", "", "timeout: 50ms\nsteps:\n  - delay: 100ms\n", ExitCode::timeout,
               "timeout at t=0.050000 s in delay; last bytes:"},
        Ending{"NextBytesDiffer", "--input const:3.3", "steps:\n  - expect-serial: \"0\\n\\r\"\n",
               ExitCode::expectation_failed, "expected the next bytes \"0\\n\\r\", came \"327\" by t="},
        Ending{"PinLevelDiffers", "", "steps:\n  - delay: 10ms\n  - expect-pin: { PF1: 1 }\n",
               ExitCode::expectation_failed, "expected PF1=1 at t=0.010000 s, it is 0 (step 2, expect-pin at "},
        Ending{"PinIsOff", "", "steps:\n  - delay: 10ms\n  - expect-pin: { PF4: 0 }\n", ExitCode::expectation_failed,
               "it is off (its digital function is disabled)"},
        Ending{"FailTextInAScenario", "", "fail-text: [\"9999\", \"1638\"]\nsteps:\n  - set-input: const:1.65\n  - delay: 50ms\n",
               ExitCode::expectation_failed, "fail text \"1638\" seen at t=0.004197 s (step 2, delay at "},
        Ending{"HoldBroken", "", "hold: { PF1: 1 }\nsteps:\n  - delay: 50ms\n", ExitCode::expectation_failed,
               "hold PF1=1 broken at t="},
        Ending{"RateDiffers", "", "steps:\n  - delay: 200ms\n  - expect-rate: { lines_per_s: 100, within: 1% }\n",
               ExitCode::expectation_failed, "expected 100 lines/s within 1%, measured 1"},
        Ending{"InputRanOut", "", "steps:\n  - set-input: counts:counts.txt\n  - wait-serial: \"9999\"\n",
               ExitCode::expectation_failed, "the input ran out at t="},
        Ending{"DrivingAnOutput", "", "steps:\n  - delay: 10ms\n  - set-pin: { PF1: 1 }\n", ExitCode::usage,
               "PF1 is an output the firmware drives (GPIODIR set) (step 2, set-pin at "},
        Ending{"DrivingU0Tx", "", "steps:\n  - delay: 10ms\n  - set-pin: { PA1: 0 }\n", ExitCode::usage,
               "PA1 carries U0Tx, which the firmware drives (GPIOAFSEL, GPIOPCTL) (step 2, set-pin at "},
        Ending{"ExpectingU0Tx", "", "steps:\n  - delay: 10ms\n  - expect-pin: { PA1: 1 }\n", ExitCode::usage,
               "PA1 carries U0Tx: its bytes are checked with wait-serial (step 2, expect-pin at "},
        // --pin, refused as set-pin is (with the shortcuts and without, below); before the firmware
        // makes the pin an output, or on an input, it may be driven.
        Ending{"PinOptionBeforeTheFirmwareDrivesIt", "--pin PF1=1 --time 0.01 --report", nullptr, ExitCode::ok,
               "\"exit_code\":0}"},
        Ending{"PinOptionOnAnInput", "--pin PF4=0@0.01 --time 0.05 --report", nullptr, ExitCode::ok,
               "\"exit_code\":0}"},
        Ending{"PinOptionOnU0Rx", "--pin PA0=0@0.01 --time 0.05 --report", nullptr, ExitCode::ok,
               "\"exit_code\":0}"},
        Ending{"PinOptionWithTheChecks", "--pin PF4=0 --expect-text 1", nullptr, ExitCode::usage,
               "vboard: --pin does not go with the checks: drive pins with a scenario's set-pin\n"},
        Ending{"UartOptionWithTheChecks", "--uart 1=file:/dev/null --expect-text 1", nullptr, ExitCode::usage,
               "vboard: --uart does not go with the checks: they watch UART0's line only\n"},
        Ending{"AFault", "", "steps:\n  - wait-serial: \"x\"\n", ExitCode::clock_off,
               "ended by a fault: clock off: UART0 UARTCTL", "tests/images/rule_clock_off.elf"},
        // The longest delay a scenario may have, cut short by its timeout.
        Ending{"LongestDelay", "", "timeout: 10ms\nsteps:\n  - delay: 1e7s\n", ExitCode::timeout,
               "timeout at t=0.010000 s in delay"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// \xNN is one byte on the command line and in a scenario alike, on an image
// that writes 0x80 to 0xFF, LF, CR over and over. A character past ASCII
// written as itself (or as \u in double quotes) is its UTF-8: "ÿ" is C3 BF,
// which never comes (C3 is followed by C4).
constexpr const char* high_bytes = "tests/images/uart0_high_bytes.elf";

INSTANTIATE_TEST_SUITE_P(
    HighBytes, Endings,
    ::testing::Values(
        Ending{"FailTextByteOnTheCommandLine", "--fail-text '\\xff' --timeout 1", nullptr, ExitCode::expectation_failed,
               "vboard: fail text \"\\xff\" seen at t=0.011125 s\n", high_bytes},
        Ending{"ExpectTextBytesOnTheCommandLine", "--expect-text '\\xfe\\xff\\n\\r\\x80'", nullptr, ExitCode::ok,
               "vboard: expected text \"\\xfe\\xff\\n\\r\\x80\" seen at t=0.011385 s\n", high_bytes},
        Ending{"FailTextByteInAScenario", "", "fail-text: \"\\xff\"\nsteps:\n  - delay: 50ms\n",
               ExitCode::expectation_failed, "fail text \"\\xff\" seen at t=0.011125 s (step 1, delay at ", high_bytes},
        Ending{"FailTextByteInAList", "", "fail-text: [\"\\x00\\x01\", \"\\x90\\x91\"]\nsteps:\n  - delay: 50ms\n",
               ExitCode::expectation_failed, "fail text \"\\x90\\x91\" seen at t=", high_bytes},
        Ending{"WaitForAByteThroughAliases", "",
               "steps:\n  - wait-serial: &t !!str \"\\xff\"\n  - wait-serial: *t\n  - wait-serial: *t\n",
               ExitCode::ok, "passed, 3 steps, at t=0.033712 s\n", high_bytes},
        Ending{"CharactersAreTheirUtf8", "",
               "fail-text: [\"ÿ\", \"\\u00ff\", \"\\xc3\\xbf\"]\nsteps:\n  - wait-serial: \"\\xfe\\xff\\n\\r\"\n  - delay: 50ms\n",
               ExitCode::ok, "passed, 2 steps", high_bytes},
        Ending{"ExpectedBytesInAScenario", "",
               "steps:\n  - wait-serial: \"\\n\\r\"\n  - expect-serial: \"\\x80\\x81\\x82\\x83\"\n"
               "  - wait-serial: \"\\xfd\\xfe\\xff\\n\"\n",
               ExitCode::ok, "passed, 3 steps", high_bytes},
        Ending{"NextBytesDifferInAScenario", "", "steps:\n  - wait-serial: \"\\n\\r\"\n  - expect-serial: \"\\x80\\x82\"\n",
               ExitCode::expectation_failed, "expected the next bytes \"\\x80\\x82\", came \"\\x80\\x81\" by t=",
               high_bytes},
        // In single quotes or plain, a backslash is itself, as YAML has it.
        Ending{"SingleQuotesHaveNoEscapes", "", "timeout: 50ms\nsteps:\n  - wait-serial: '\\xff'\n", ExitCode::timeout,
               "timeout at t=0.050000 s waiting for \"\\\\xff\"", high_bytes}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Images that sleep in WFI between interrupts, so that a step is met while
// the core sleeps and the next wait resumes that sleep: each wait moves
// virtual time on to its end, and the stall of a core that sleeps for good
// comes when it would with no step cutting the sleep.
constexpr const char* systick_count = "tests/images/irq_systick_count.elf";  // a line every 100 ms: 100, 200, ...
constexpr const char* systick_wfi = "tests/images/systick_wfi.elf";          // a line every 100 ms: 1, 2, ...
constexpr const char* uart_tx = "tests/images/irq_uart_tx.elf";  // 8 lines at 115200 baud, then asleep for good
constexpr const char* two_lines = "timeout: 5s\nsteps:\n  - wait-serial: \"\\n\"\n  - wait-serial: \"\\n\"\n";
constexpr const char* line_then_never = "timeout: 500ms\nsteps:\n  - wait-serial: \"\\n\"\n  - wait-serial: \"9999\"\n";
// All of irq_uart_tx's text, then a wait for what never comes.
std::string uart_tx_text_then_nothing(const std::string& timeout) {
  std::string text;
  for (int line = 0; line < 8; ++line) text += "0123456789\\n\\r";
  return "timeout: " + timeout + "\nsteps:\n  - expect-serial: \"" + text + "\"\n  - wait-serial: \"x\"\n";
}
const std::string text_then_timeout = uart_tx_text_then_nothing("500ms");
const std::string text_then_stall = uart_tx_text_then_nothing("5s");
// irq_uart_tx's, with no step cutting its sleep.
constexpr const char* sleep_stall =
    "stall: the CPU sleeps with no device event pending to wake it, PC 0x0000013e, t=1.007317625 s";

// With the sleep's shortcut and without it.
class SleepingEndings : public Endings {};

TEST_P(SleepingEndings, EndWithTheirCodeAndOneLineBothWays) {
  for (const char* options : {"", "--no-skip "}) {
    SCOPED_TRACE(options);
    expect_ending(GetParam(), options);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SleepingFirmware, SleepingEndings,
    ::testing::Values(
        Ending{"SysTickCountTwoLines", "", two_lines, ExitCode::ok, "passed, 2 steps, at t=0.204181 s\n",
               systick_count},
        Ending{"PinOptionDrivingAnOutput", "--pin PF1=1@0.01 --time 0.05", nullptr, ExitCode::usage,
               "vboard: --pin PF1=1@0.01: PF1 is an output the firmware drives (GPIODIR set), t=0.010000000 s\n"},
        Ending{"PinOptionDrivingU0Tx", "--pin PA1=0@0.01 --time 0.05", nullptr, ExitCode::usage,
               "vboard: --pin PA1=0@0.01: PA1 carries U0Tx, which the firmware drives (GPIOAFSEL, GPIOPCTL), "
               "t=0.010000000 s\n"},
        Ending{"SysTickWfiTwoLines", "", two_lines, ExitCode::ok, "passed, 2 steps, at t=0.202094 s\n", systick_wfi},
        Ending{"UartTxTwoLines", "", two_lines, ExitCode::ok, "passed, 2 steps, at t=0.002004 s\n", uart_tx},
        Ending{"SysTickCountTimesOut", "", line_then_never, ExitCode::timeout,
               "timeout at t=0.500000 s waiting for \"9999\"; last bytes: \"100\\n\\r200\\n\\r300\\n\\r400\\n\\r\"",
               systick_count},
        Ending{"SysTickWfiTimesOut", "", line_then_never, ExitCode::timeout,
               "timeout at t=0.500000 s waiting for \"9999\"; last bytes: \"1\\n\\r2\\n\\r3\\n\\r4\\n\\r\"",
               systick_wfi},
        Ending{"CommandLineTimeout", "--timeout 0.3", line_then_never, ExitCode::timeout,
               "timeout at t=0.300000 s waiting for \"9999\"", systick_count},
        Ending{"DelayPastTheTimeout", "", "timeout: 150ms\nsteps:\n  - wait-serial: \"\\n\"\n  - delay: 100ms\n",
               ExitCode::timeout, "timeout at t=0.150000 s in delay; last bytes: \"1\\n\\r\"", systick_wfi},
        // The text's last byte leaves as the core goes to sleep for good.
        Ending{"TextEndsAsItSleepsThenTimesOut", "", text_then_timeout.c_str(), ExitCode::timeout,
               "timeout at t=0.500000 s waiting for \"x\"", uart_tx},
        // A second of sleep with nothing to wake the core, counted from when it went to sleep.
        Ending{"StallsWithNoStepCuttingTheSleep", "", "timeout: 5s\nsteps:\n  - wait-serial: \"x\"\n", ExitCode::stall,
               sleep_stall, uart_tx},
        Ending{"StallsAsSoonAfterTheText", "", text_then_stall.c_str(), ExitCode::stall, sleep_stall, uart_tx},
        Ending{"StallsAsSoonAfterDelays", "",
               "timeout: 5s\nsteps:\n  - delay: 300ms\n  - delay: 300ms\n  - wait-serial: \"x\"\n", ExitCode::stall,
               sleep_stall, uart_tx}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct Malformed {
  const char* name;
  const char* scenario;
  const char* message;  // after "s.yaml:"
};

void PrintTo(const Malformed& m, std::ostream* out) { *out << m.name; }

class MalformedScenario : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedScenario, IsRefusedNamingTheLineAndKey) {
  ScratchDir dir;
  const auto file = dir.write("s.yaml", GetParam().scenario);
  const auto p = run_vboard("--scenario " + file.string(), dir);
  EXPECT_EQ(p.exit_code, static_cast<int>(ExitCode::usage)) << p.stderr_text;
  const std::string expected = "vboard: " + file.string() + ":" + GetParam().message;
  EXPECT_NE(p.stderr_text.find(expected), std::string::npos) << "expected \"" << expected << "\" in:\n" << p.stderr_text;
  EXPECT_TRUE(p.serial.empty()) << "ran before refusing";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, MalformedScenario,
    ::testing::Values(
        Malformed{"UnknownStep", "steps:\n  - delay: 1s\n  - wait-serail: x\n", "3: unknown step \"wait-serail\""},
        Malformed{"UnknownKey", "name: x\nsetps: []\n", "2: unknown key \"setps\" (name, timeout"},
        Malformed{"BadTimeUnit", "timeout: 2sec\nsteps:\n  - delay: 1s\n", "1: timeout: bad time \"2sec\""},
        Malformed{"NoTimeUnit", "steps:\n  - delay: 50\n", "2: delay: bad time \"50\""},
        Malformed{"UnknownPin", "steps:\n  - set-pin: { PF7: 0 }\n", "2: set-pin: unknown pin \"PF7\" (PA0-PA7, "},
        Malformed{"BadLevel", "steps:\n  - expect-pin:\n      PF1: high\n", "3: expect-pin PF1: level 0 or 1"},
        Malformed{"NoSuchChannel", "steps:\n  - set-input: AIN12=const:1\n",
                  "2: set-input: --input \"AIN12=const:1\": channel \"AIN12\" is not AIN0..AIN11"},
        Malformed{"BadInput", "steps:\n  - set-input: volts:1\n", "2: set-input: "},
        Malformed{"UnknownRateKey", "steps:\n  - expect-rate: { lines: 1, within: 1 }\n",
                  "2: expect-rate: unknown key \"lines\""},
        Malformed{"NotYaml", "steps: [\n  - delay: 1s\n", "2: "},
        Malformed{"NoSteps", "name: nothing to do\n", "1: no steps"},
        // Each key, pin and document once: none merged, none ignored.
        Malformed{"KeyTwice", "steps:\n  - delay: 1ms\ntimeout: 1s\nsteps:\n  - delay: 2ms\n",
                  "4: steps: a second time (first at line 1)"},
        Malformed{"PinTwice", "steps:\n  - set-pin: { PF4: 0,\n      PF4: 1 }\n",
                  "3: set-pin: PF4 twice (first at line 2)"},
        Malformed{"HeldPinTwice", "hold: { PF1: 0, PF1: 0 }\nsteps:\n  - delay: 1ms\n",
                  "1: hold: PF1 twice (first at line 1)"},
        Malformed{"RateKeyTwice", "steps:\n  - expect-rate: { lines_per_s: 1, within: 1%, within: 2 }\n",
                  "2: expect-rate: within twice (first at line 2)"},
        Malformed{"SecondDocument", "steps:\n  - delay: 1ms\n---\nsteps:\n  - delay: 2ms\n",
                  "3: a second YAML document (a scenario file holds one)"},
        Malformed{"EmptySecondDocument", "steps:\n  - delay: 1ms\n...\n---\n", "4: a second YAML document"},
        // Times as long as the command line's --time and --timeout at most.
        Malformed{"TimeoutPastTheLongestRun", "timeout: 1e30s\nsteps:\n  - delay: 1e30s\n",
                  "1: timeout: \"1e30s\" is longer than 10000000 s, the longest run"},
        Malformed{"DelayPastTheLongestRun", "timeout: 1s\nsteps:\n  - delay: 10000000.001s\n",
                  "3: delay: \"10000000.001s\" is longer than 10000000 s, the longest run"},
        // The file's text.
        Malformed{"NotUtf8", "steps:\n  - wait-serial: \"\xff\"\n", "2: not UTF-8 (a scenario is UTF-8 text"},
        Malformed{"CrWithoutLf", "steps:\r  - delay: 1ms\n", "1: a CR without LF"},
        Malformed{"SecondByteOrderMark", "\xEF\xBB\xBF\xEF\xBB\xBF" "fail-text: [\"\xC3\xBF\"]\nsteps:\n  - delay: 1ms\n",
                  "1: a byte-order mark after the start"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The help names every escape the texts take.
TEST(Help, ListsEveryEscapeOfTheTexts) {
  ScratchDir dir;
  const auto p = run_vboard("--help", dir, "");
  EXPECT_EQ(p.exit_code, 0) << p.stderr_text;
  EXPECT_NE(p.stdout_text.find(R"(once TEXT has come on UART0 (escapes: \n \r \t \\ \" \xNN))"), std::string::npos)
      << p.stdout_text;
}

}  // namespace
}  // namespace vboard::testing
