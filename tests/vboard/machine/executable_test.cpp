// The vboard executable: each rule image's exit code, its diagnostic on
// stderr and the PC that names inside the image's main(); and what a normal
// run leaves: the serial file, the trace and the report.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "elf_image.h"
#include "exit_codes.h"
#include "support/vboard_run.h"

namespace vboard {
namespace {

struct Rule {
  const char* image;
  ExitCode code;
  const char* diagnostic;  // what stderr must hold
  bool pc_in_main;         // the diagnostic's PC is the faulting instruction of main()
};

void PrintTo(const Rule& rule, std::ostream* out) { *out << rule.image; }

class RuleImage : public ::testing::TestWithParam<Rule> {};

using testing::slurp;

// With its report at the end; the image is among the arguments.
testing::VboardRun run_vboard(const std::string& arguments, const ScratchDir& dir) {
  return testing::run_vboard("--no-realtime --report " + arguments, dir, "");
}

TEST_P(RuleImage, EndsWithItsDiagnosticAndExitCode) {
  const Rule& rule = GetParam();
  const std::string image = std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/" + rule.image + ".elf";
  ScratchDir dir;
  const bool warning = rule.code == ExitCode::ok;
  // Warnings do not end the run: a short one. A stall takes a second to be called one.
  const auto outcome = run_vboard(std::string("--time ") + (warning ? "0.01 " : "2 ") + image, dir);

  EXPECT_EQ(outcome.exit_code, static_cast<int>(rule.code)) << outcome.stderr_text;
  const std::string expected = std::string("vboard: ") + (warning ? "warning: " : "fault: ") + rule.diagnostic;
  EXPECT_NE(outcome.stderr_text.find(expected), std::string::npos)
      << "expected \"" << expected << "\" in:\n" << outcome.stderr_text;
  EXPECT_NE(outcome.stderr_text.find("\"exit_code\":" + std::to_string(static_cast<int>(rule.code)) + "}"),
            std::string::npos)
      << outcome.stderr_text;

  if (rule.pc_in_main) {
    const auto at = outcome.stderr_text.find(", PC 0x");
    ASSERT_NE(at, std::string::npos) << outcome.stderr_text;
    const auto pc = static_cast<std::uint32_t>(std::stoul(outcome.stderr_text.substr(at + 7, 8), nullptr, 16));
    const auto main = ElfImage::load(image).symbol("main");
    ASSERT_TRUE(main.has_value());
    const std::uint32_t begin = main->value & ~1U;
    EXPECT_GE(pc, begin);
    EXPECT_LT(pc, begin + main->size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleImage,
    ::testing::Values(
        Rule{"rule_clock_off", ExitCode::clock_off,
             "clock off: UART0 UARTCTL (0x4000c030) read while its clock is disabled", true},
        Rule{"rule_clock_settling", ExitCode::clock_settling,
             "clock settling: UART0 UARTCTL (0x4000c030) read less than 3 system clocks after its clock was enabled",
             true},
        Rule{"rule_fpu_disabled", ExitCode::fpu_disabled,
             "FPU disabled: floating-point instruction 0xeeb70a00 before CPACR grants CP10/CP11 access", false},
        Rule{"rule_stack_overflow", ExitCode::stack_overflow, "stack overflow: write to 0x1ffffdfc just below SRAM",
             true},
        Rule{"rule_flash_write", ExitCode::flash_write, "flash write: 4-byte write to 0x00000100", true},
        Rule{"rule_unmapped_read", ExitCode::bus_fault, "bus fault: 4-byte read of unmapped address 0x30000000",
             true},
        Rule{"rule_unmapped_write", ExitCode::bus_fault, "bus fault: 4-byte write to unmapped address 0x30000000",
             true},
        Rule{"rule_unmapped_fetch", ExitCode::bus_fault,
             "bus fault: instruction fetch from unmapped address 0x30000000", false},
        Rule{"rule_rom_call", ExitCode::bus_fault,
             "ROM: instruction fetch from 0x01000100: the on-chip ROM (its driver library) is not modelled", false},
        Rule{"rule_no_device", ExitCode::bus_fault, "bus fault: no device at 0x40002000 (read)", true},
        Rule{"rule_bitband_unmapped", ExitCode::bus_fault,
             "bus fault: 1-byte read of unmapped address 0x20008001, through the bit-band alias 0x2210002c (bit 3)",
             true},
        Rule{"rule_bitband_clock_off", ExitCode::clock_off,
             "clock off: UART0 UARTCTL (0x4000c030) written while its clock is disabled, through the bit-band alias "
             "0x42180600 (bit 0)",
             true},
        Rule{"rule_undefined_instruction", ExitCode::undefined_instruction, "undefined instruction 0xde00", true},
        Rule{"rule_armv8m_register", ExitCode::undefined_instruction, "undefined instruction 0xf3ef800a", true},
        Rule{"rule_bkpt", ExitCode::cpu_exception, "CPU exception: BKPT (7) cannot be delivered", true},
        Rule{"rule_svc", ExitCode::cpu_exception,
             "CPU exception: SVC (2) cannot be taken at execution priority 0: it escalates to HardFault", true},
        Rule{"rule_stall", ExitCode::stall,
             "stall: polling ADC0 ADCRIS (0x40038004) for a change that can no longer come", true},
        Rule{"rule_stall_uart", ExitCode::stall,
             "stall: polling UART0 UARTFR (0x4000c018) for a change that can no longer come", true},
        Rule{"rule_stall_wfi", ExitCode::stall, "stall: the CPU sleeps with no device event pending to wake it",
             true},
        Rule{"rule_stall_unknown", ExitCode::stall,
             "stall: polling UART0 register (0x4000c0f0) for a change that can no longer come", true},
        Rule{"rule_unknown_register", ExitCode::ok, "unknown register: UART0 +0x0b0 (0x4000c0b0) read", true},
        Rule{"rule_u0tx_unrouted", ExitCode::ok, "U0Tx not routed: UART0 sent 0x78 while PA1 is not U0Tx", false}),
    [](const ::testing::TestParamInfo<Rule>& param_info) { return std::string(param_info.param.image); });

TEST(RuleImageTiming, AStallIsReportedOneVirtualSecondIntoTheWait) {
  ScratchDir dir;
  const auto outcome = run_vboard("--time 5 " + std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/rule_stall.elf", dir);
  const auto at = outcome.stderr_text.find("\"virtual_s\":");
  ASSERT_NE(at, std::string::npos) << outcome.stderr_text;
  const double virtual_s = std::stod(outcome.stderr_text.substr(at + 12));
  EXPECT_GE(virtual_s, 1.0);
  EXPECT_LE(virtual_s, 1.0001);
}

// An echo image given --rx "hello": once the file has ended it waits for
// more, which a bound on the run makes an idle wait to the bound; with no
// bound, or one that cannot come (--lines), it is still a stall.
struct RxEnd {
  const char* name;
  const char* image;
  const char* arguments;
  ExitCode code;
  const char* ending;  // a fault's diagnostic, or the report's virtual time
};

void PrintTo(const RxEnd& c, std::ostream* out) { *out << c.name; }

class AfterRxEnds : public ::testing::TestWithParam<RxEnd> {};

TEST_P(AfterRxEnds, AWaitForMoreIsIdleOnlyToABound) {
  const RxEnd& c = GetParam();
  ScratchDir dir;
  const auto rx = dir.write("rx.bin", "hello");
  const auto outcome = run_vboard(std::string(c.arguments) + " --rx " + rx.string() + " " +
                                      std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/" + c.image + ".elf",
                                  dir);
  EXPECT_EQ(outcome.exit_code, static_cast<int>(c.code)) << outcome.stderr_text;
  EXPECT_EQ(slurp(dir.file("serial.bin")), "hello");
  EXPECT_NE(outcome.stderr_text.find(c.ending), std::string::npos) << "expected \"" << c.ending << "\" in:\n"
                                                                    << outcome.stderr_text;
}

constexpr const char* polls = "fault: stall: polling UART0 UARTFR (0x4000c018) for a change that can no longer come";
constexpr const char* sleeps = "fault: stall: the CPU sleeps with no device event pending to wake it";

INSTANTIATE_TEST_SUITE_P(
    EchoImages, AfterRxEnds,
    ::testing::Values(RxEnd{"PolledToTime", "uart0_echo", "--time 3", ExitCode::ok, "\"virtual_s\":3.0"},
                      RxEnd{"SleepingToTime", "irq_uart_echo", "--time 3", ExitCode::ok, "\"virtual_s\":3,"},
                      RxEnd{"PolledToACheck", "uart0_echo", "--fail-text X --timeout 3", ExitCode::ok,
                            "no fail text by t=3.000000 s"},
                      RxEnd{"PolledUnbounded", "uart0_echo", "", ExitCode::stall, polls},
                      RxEnd{"SleepingUnbounded", "irq_uart_echo", "", ExitCode::stall, sleeps},
                      RxEnd{"PolledForLinesThatCannotCome", "uart0_echo", "--lines 5", ExitCode::stall, polls}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Executable, ARunLeavesItsLinesTraceAndReport) {
  ScratchDir dir;
  const auto trace = dir.file("trace.txt");
  const auto outcome = run_vboard("--lines 2 --input const:3.2 --trace " + trace.string() + " " +
                                      std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf",
                                  dir);

  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(slurp(dir.file("serial.bin")), "3176\n\r3176\n\r");
  const auto lines = slurp(trace);
  EXPECT_TRUE(lines.starts_with("# time_s pc rw device register address value\n"));
  EXPECT_NE(lines.find(" W UART0 UARTIBRD 0x4000c024 0x00000068\n"), std::string::npos) << lines.substr(0, 2000);
  // The report is stderr's last line.
  const auto report = outcome.stderr_text.substr(outcome.stderr_text.rfind('{'));
  for (const char* field : {"\"lines\":2,", "\"bytes\":12,", "\"virtual_s\":", "\"lines_per_s\":", "\"wire_utilisation\":",
                            "\"instructions\":", "\"stack_bytes\":", "\"host_s\":", "\"speed_factor\":", "\"system_clock_hz\":16000000,",
                            "\"faults\":[]", "\"exit_code\":0}\n"}) {
    EXPECT_NE(report.find(field), std::string::npos) << field << " in " << report;
  }
}

// The report's UART0 figures: the baud measured from the frames on the
// line beside the divisor's nominal one, at the firmware's 9600 (16 MHz /
// (16 x (104 + 17/64))) and at pll_uart's 115200 (80 MHz / (16 x (43 +
// 26/64))). Each frame runs from a clock edge to its stop bits' end rounded
// up to the next: a frame apart from the next may last one clock longer;
// back-to-back ones telescope.
struct BaudCase {
  const char* name;
  const char* image;
  const char* arguments;
  double nominal;
  double relative;  // how far the measured baud may be from the nominal one
};

void PrintTo(const BaudCase& c, std::ostream* out) { *out << c.name; }

class ReportedBaud : public ::testing::TestWithParam<BaudCase> {};

double report_number(const std::string& report, const std::string& field) {
  const auto at = report.find("\"" + field + "\":");
  if (at == std::string::npos) throw std::runtime_error("no " + field + " in " + report);
  return std::stod(report.substr(at + field.size() + 3));
}

TEST_P(ReportedBaud, IsMeasuredOnTheWireBesideTheDivisors) {
  const auto& c = GetParam();
  ScratchDir dir;
  const auto outcome = run_vboard(std::string(c.arguments) + " " + ADCSTREAM_FIRMWARE_DIR + "/" + c.image, dir);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  const auto report = outcome.stderr_text.substr(outcome.stderr_text.rfind('{'));
  EXPECT_NEAR(report_number(report, "uart0_baud_nominal"), c.nominal, c.nominal * 1e-8) << report;  // 9 digits printed
  EXPECT_NEAR(report_number(report, "uart0_baud_measured"), c.nominal, c.nominal * c.relative) << report;
  EXPECT_GT(report_number(report, "uart0_frames"), 500) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Uart0, ReportedBaud,
    ::testing::Values(
        // A clock (62.5 ns) in a frame of 10 bits: 6e-5 of it.
        BaudCase{"FirmwareAt9600", "adcstream.elf", "--lines 100", 16e6 / (16 * (104 + 17.0 / 64)), 6e-5},
        BaudCase{"PllAt115200", "tests/images/pll_uart.elf", "--time 0.1", 80e6 / (16 * (43 + 26.0 / 64)), 1e-7}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Executable, AReportWithNoFramesMeasuresNoBaud) {
  ScratchDir dir;
  const auto outcome =
      run_vboard("--time 0.01 " + std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/rule_clock_off.elf", dir);
  EXPECT_NE(outcome.stderr_text.find("\"uart0_frames\":0,\"uart0_baud_measured\":0,\"uart0_baud_nominal\":0,"),
            std::string::npos)
      << outcome.stderr_text;
}

TEST(Executable, RefusesBadArgumentsWithTheirOwnCodes) {
  ScratchDir dir;
  const std::string firmware = std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf";
  EXPECT_EQ(run_vboard("--lines 0 " + firmware, dir).exit_code, static_cast<int>(ExitCode::usage));
  EXPECT_EQ(run_vboard("--input volts:1 " + firmware, dir).exit_code, static_cast<int>(ExitCode::usage));
  EXPECT_EQ(run_vboard(dir.write("not.elf", "text").string(), dir).exit_code, static_cast<int>(ExitCode::image));
  EXPECT_EQ(run_vboard("--trace " + dir.file("missing/trace.txt").string() + " " + firmware, dir).exit_code,
            static_cast<int>(ExitCode::host_io));
}


struct BadOption {
  const char* arguments;
  const char* message;  // on stderr
};

TEST(Executable, MalformedPinChannelOrUartIsAUsageErrorNamingTheOptionAndItsForms) {
  ScratchDir dir;
  const std::string firmware = std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf";
  const BadOption cases[] = {
      {"--pin PF9=1", "--pin \"PF9=1\": \"PF9\" is not a pin of this part (accepted form: NAME=LEVEL[@SECONDS]"},
      {"--pin PF4=0@soon", "--pin \"PF4=0@soon\": time \"soon\""},
      {"--input AIN12=const:1", "--input \"AIN12=const:1\": channel \"AIN12\" is not AIN0..AIN11 (accepted forms: [AINn=]"},
      {"--input AIN3=const:1 --input AIN3=sine:1", "AIN3 is given a source twice"},
      {"--uart 0=stdout", "--uart \"0=stdout\": expected N=stdout | N=pty | N=file:PATH, N 1..7"},
      {"--uart 2=stdout --uart 2=pty", "--uart: UART2 given twice"},
      {"--uart 1=bogus", "--uart \"1=bogus\": expected N=stdout | N=pty | N=file:PATH, N 1..7"},
      {"--uart 3=file:", "--uart \"3=file:\": expected N=stdout | N=pty | N=file:PATH, N 1..7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto outcome = run_vboard(std::string(c.arguments) + " " + firmware, dir);
    EXPECT_EQ(outcome.exit_code, static_cast<int>(ExitCode::usage));
    EXPECT_NE(outcome.stderr_text.find(c.message), std::string::npos) << outcome.stderr_text;
  }
}

TEST(Executable, AnotherUartGoesWhereUartOptionSays) {
  ScratchDir dir;
  const auto uart1 = dir.file("uart1.bin");
  const auto outcome = run_vboard("--time 0.01 --uart 1=file:" + uart1.string() + " " +
                                      std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/uart1_hello.elf",
                                  dir);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(slurp(uart1), "UART1\n\r");
  EXPECT_EQ(slurp(dir.file("serial.bin")), "UART0\n\r");
}

// Port 0's bytes raw, as an SWO viewer shows printf over the ITM; a write
// that fails ends the run as a host I/O error at its virtual time.
TEST(Executable, ItmPortZeroGoesWhereItmSaysAndAFailedWriteEndsTheRun) {
  ScratchDir dir;
  const std::string image = std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/debug_trace.elf";
  const auto itm = dir.file("itm.bin");
  const auto written = run_vboard("--time 0.01 --itm file:" + itm.string() + " " + image, dir);
  EXPECT_EQ(written.exit_code, 0) << written.stderr_text;
  EXPECT_EQ(slurp(itm), "ITM\nabcd");
  EXPECT_EQ(slurp(dir.file("serial.bin")), "302\n\r269549601\n\r16005\n\r4\n\r");
  EXPECT_EQ(written.stderr_text.find("ITM:"), std::string::npos) << written.stderr_text;

  const auto full = run_vboard("--time 0.01 --itm file:/dev/full " + image, dir);
  EXPECT_EQ(full.exit_code, static_cast<int>(ExitCode::host_io));
  EXPECT_NE(full.stderr_text.find("vboard: fault: host I/O error: cannot write ITM output /dev/full: No space left on "
                                  "device, t=0.001074562 s"),
            std::string::npos)
      << full.stderr_text;

  // Without --itm the bytes are dropped, and a notice says so.
  const auto dropped = run_vboard("--time 0.01 " + image, dir);
  EXPECT_EQ(dropped.exit_code, 0) << dropped.stderr_text;
  EXPECT_NE(dropped.stderr_text.find("vboard: notice: ITM: stimulus port 0 written but its bytes go nowhere"),
            std::string::npos)
      << dropped.stderr_text;
}

}  // namespace
}  // namespace vboard
