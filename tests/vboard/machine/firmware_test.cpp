// The real firmware image on the machine, through the library: what it sends
// for every count, how it brings the chip up as the bus sees it, what it
// leaves alone, and the rate and timing of its lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "firmware_run.h"
#include "output.h"
#include "thumb.h"

namespace vboard::testing {
namespace {

// Drives the firmware image on a simulated machine, one FirmwareRun per run, and judges it from
// outside: by the serial bytes and their times, the recorded bus accesses, the state of port F,
// the stack depth and a VCD dump. A test sets its MachineOptions first, since the machine takes
// them when it is built, then runs to a limit and reads the results from the machine. Serial text
// is split at "\n\r", and the access trace is turned into short strings that are compared block by
// block. The runs share the loaded image and nothing else.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\n\r", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  // A tail without its "\n\r" is marked, so that a line cut short cannot compare equal to a whole
  // one.
  if (start < text.size()) lines.push_back(text.substr(start) + " (incomplete)");
  return lines;
}

TEST(FirmwareOutput, EveryCountGivesItsScaledLineUntilTheInputEnds) {
  ScratchDir dir;
  std::string counts = "# every 12-bit count once\n";
  for (int k = 0; k <= 4095; ++k) counts += std::to_string(k) + "\n";
  FirmwareRun run("counts:" + dir.write("counts.txt", counts).string());

  // With neither a line nor a time limit set, the end of the counts is what stops the run, which
  // the end reason below confirms.
  const auto result = run.run(Limits{});

  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(result.reason, EndReason::input_exhausted);
  const auto lines = split_lines(run.text());
  // An ASSERT, because the loop below indexes all 4096 entries.
  ASSERT_EQ(lines.size(), 4096U);
  for (int k = 0; k <= 4095; ++k) {
    // Integer division truncates: count 1 gives 4 / 5 = 0, count 2 gives 8 / 5 = 1, and count 4095
    // gives 16380 / 5 = 3276.
    ASSERT_EQ(lines[static_cast<std::size_t>(k)], std::to_string(4 * k / 5)) << "count " << k;
  }
}

// The trace as the firmware's register verbs show it: SCS left out (the
// start-up's), a polling loop's reads of one register as its last read.
std::vector<std::string> bus_steps(const std::vector<AccessRecord>& accesses) {
  std::vector<std::string> steps;
  const AccessRecord* previous = nullptr;
  for (const auto& a : accesses) {
    if (a.device == "SCS") continue;
    char text[96];
    // The names are printed by pointer and length, so they need no terminating null; the precision
    // of %.*s must be an int, hence the casts.
    std::snprintf(text, sizeof text, "%c %.*s %.*s 0x%08x", a.write ? 'W' : 'R', static_cast<int>(a.device.size()),
                  a.device.data(), static_cast<int>(a.register_name.size()), a.register_name.data(), a.value);
    // Reads of one address in a row collapse into the newest, so PRUART read as 0 and then as 1
    // leaves one step with the value 1. A write or another address in between starts a new step,
    // which keeps both halves of a read-modify-write. SCS accesses never become the previous one,
    // so they do not split a poll.
    if (previous != nullptr && !a.write && !previous->write && previous->address == a.address) {
      steps.back() = text;
    } else {
      steps.emplace_back(text);
    }
    previous = &a;
  }
  return steps;
}

// Returns the next n steps and moves the cursor on. Both ends are clamped to the size, so a trace
// that is too short gives a short or empty block and a readable mismatch instead of an iterator
// past the end.
std::vector<std::string> take(const std::vector<std::string>& steps, std::size_t& at, std::size_t n) {
  const auto begin = steps.begin() + static_cast<std::ptrdiff_t>(std::min(at, steps.size()));
  const auto end = steps.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, steps.size()));
  at += n;
  return {begin, end};
}

TEST(FirmwareBringUp, FollowsTheBoardCodeRegisterByRegister) {
  // Read-modify-writes are a read and a write; stores a write; each
  // clock enable ends with its peripheral-ready poll seeing the bit set.
  const std::vector<std::string> uart{
      "R SYSCTL RCGCUART 0x00000000", "W SYSCTL RCGCUART 0x00000001", "R SYSCTL PRUART 0x00000001",
      "R SYSCTL RCGC2 0x00000000",    "W SYSCTL RCGC2 0x00000001",    "R SYSCTL PRGPIO 0x00000001",
      "W GPIOA GPIOLOCK 0x4c4f434b",  "W GPIOA GPIOCR 0x00000003",    "W GPIOA GPIODEN 0x00000003",
      "W GPIOA GPIOAFSEL 0x00000003", "W GPIOA GPIOPCTL 0x00000011",  "R UART0 UARTCTL 0x00000300",
      "W UART0 UARTCTL 0x00000300",   "W UART0 UARTIBRD 0x00000068",  "W UART0 UARTFBRD 0x00000011",
      "W UART0 UARTLCRH 0x00000060",  "W UART0 UARTCC 0x00000000",    "W UART0 UARTCTL 0x00000301"};
  // RCGCGPIO already reads 1 here because the UART's bring-up enabled port A through RCGC2. Port F
  // adds bit 5, giving 0x21, and port E later adds bit 4, giving 0x31.
  const std::vector<std::string> port_f{
      "R SYSCTL RCGCGPIO 0x00000001", "W SYSCTL RCGCGPIO 0x00000021", "R SYSCTL PRGPIO 0x00000021",
      "R GPIOF GPIODIR 0x00000000",   "W GPIOF GPIODIR 0x00000002",   "R GPIOF GPIODEN 0x00000000",
      "W GPIOF GPIODEN 0x00000002",   "R GPIOF GPIODATA 0x00000000",  "W GPIOF GPIODATA 0x00000000"};
  // Sequencer 3 is switched off in ADCACTSS before its trigger, input and control are written, and
  // switched on by the last write, so the order of these steps matters as much as their values.
  const std::vector<std::string> adc{
      "R SYSCTL RCGCADC 0x00000000",  "W SYSCTL RCGCADC 0x00000001",  "R SYSCTL PRADC 0x00000001",
      "R SYSCTL RCGCGPIO 0x00000021", "W SYSCTL RCGCGPIO 0x00000031", "R SYSCTL PRGPIO 0x00000031",
      "R GPIOE GPIOAFSEL 0x00000000", "W GPIOE GPIOAFSEL 0x00000008", "R GPIOE GPIODEN 0x00000000",
      "W GPIOE GPIODEN 0x00000000",   "R GPIOE GPIOAMSEL 0x00000000", "W GPIOE GPIOAMSEL 0x00000008",
      "R ADC0 ADCACTSS 0x00000000",   "W ADC0 ADCACTSS 0x00000000",   "R ADC0 ADCEMUX 0x00000000",
      "W ADC0 ADCEMUX 0x0000f000",    "W ADC0 ADCSSMUX3 0x00000000",  "W ADC0 ADCSSCTL3 0x00000006",
      "R ADC0 ADCACTSS 0x00000000",   "W ADC0 ADCACTSS 0x00000008"};
  const std::vector<std::string> clear_pf1{"R GPIOF GPIODATA 0x00000000", "W GPIOF GPIODATA 0x00000000"};

  MachineOptions options;
  options.record_accesses = true;
  FirmwareRun run("const:1", std::move(options));
  run.run(lines(1));
  const auto steps = bus_steps(run.machine->accesses());

  std::size_t at = 0;
  // The cursor runs through all the blocks, so one access too many or too few shifts every later
  // block: read the first mismatch, as the others may only follow from it.
  EXPECT_EQ(take(steps, at, uart.size()), uart);
  EXPECT_EQ(take(steps, at, port_f.size()), port_f);
  EXPECT_EQ(take(steps, at, adc.size()), adc);
  EXPECT_EQ(take(steps, at, clear_pf1.size()), clear_pf1);
  EXPECT_EQ(take(steps, at, 1), std::vector<std::string>{"W ADC0 ADCPSSI 0x00000008"}) << "then the first reading";
}

TEST(FirmwareBringUp, EveryAccessNamesALoadOrStoreOfItsDirection) {
  MachineOptions options;
  options.record_accesses = true;
  FirmwareRun run("const:2", std::move(options));
  run.run(lines(2));

  // Without this check an empty trace would pass the loop below.
  ASSERT_FALSE(run.machine->accesses().empty());
  for (const auto& a : run.machine->accesses()) {
    // Four bytes hold the longest Thumb-2 instruction. When the one at this address is only two
    // bytes long, the rest belongs to what follows it, so only the first decoded instruction
    // counts.
    const auto code = firmware_image().read(a.pc, 4);
    ASSERT_TRUE(code.has_value()) << format_access(a);
    const auto insn = thumb::decode_block(a.pc, *code).instructions.at(0);
    EXPECT_EQ(insn.memory.kind, a.write ? thumb::MemoryOperand::Kind::store : thumb::MemoryOperand::Kind::load)
        << format_access(a);
  }
}

TEST(FirmwarePins, Pf1StaysLowAndTheOtherPortFPinsAreLeftAlone) {
  PinHistory pf1(PinId{'F', 1});
  MachineOptions options;
  options.record_accesses = true;
  options.on_pin = pf1.listener();
  FirmwareRun run("sine:2", std::move(options));
  run.run(lines(20));

  // Off until its digital function is enabled, then low for good.
  ASSERT_EQ(pf1.count, 1U);
  EXPECT_EQ(pf1.changes[0].level, PinLevel::low);
  // Every write to port F changes bit 1 only, from what was just read.
  const AccessRecord* read = nullptr;
  for (const auto& a : run.machine->accesses()) {
    if (a.device != "GPIOF") continue;
    if (!a.write) {
      read = &a;
      continue;
    }
    ASSERT_NE(read, nullptr) << "port F written before it was read: " << format_access(a);
    EXPECT_EQ(a.value & ~0x2U, read->value & ~0x2U) << format_access(a);
    if (a.register_name == "GPIODATA") {
      EXPECT_EQ(a.value & 0x2U, 0U) << format_access(a);
    }
  }
  const auto& port_f = run.machine->board().port_f();
  EXPECT_TRUE(port_f.is_output(1));
  EXPECT_TRUE(port_f.digital_enabled(1));
  EXPECT_FALSE(port_f.output_level(1));
  for (unsigned pin : {0U, 2U, 3U, 4U, 5U, 6U, 7U}) {
    EXPECT_FALSE(port_f.is_output(pin)) << "PF" << pin;
    EXPECT_FALSE(port_f.digital_enabled(pin)) << "PF" << pin;
    EXPECT_EQ(port_f.alternate_function(pin), 0U) << "PF" << pin;
  }
}

TEST(FirmwareSerial, BytesReceivedChangeNothingOnTheWire) {
  FirmwareRun quiet("sine:3");
  quiet.run(lines(40));

  MachineOptions options;
  // The factor 37 is odd, so the low eight bits take all 256 values before they repeat, and 300
  // bytes cover every byte value.
  for (int i = 0; i < 300; ++i) options.rx.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  options.rx_start = ticks_per_second / 1000;
  FirmwareRun noisy("sine:3", std::move(options));
  noisy.run(lines(40));

  EXPECT_EQ(noisy.machine->serial(), quiet.machine->serial());
  // They did reach the receiver, which nobody reads: overruns.
  std::size_t receiver_notices = 0;
  for (const auto& d : noisy.machine->diagnostics()) {
    if (d.severity == Diagnostic::Severity::notice && d.text.starts_with("UART0: byte")) ++receiver_notices;
  }
  // Shows that the bytes got as far as the UART; otherwise equal output would prove nothing.
  EXPECT_GT(receiver_notices, 0U);
}

TEST(FirmwareMemory, StaysInsideItsSmallStack) {
  ScratchDir dir;
  std::string counts;
  for (int k : {0, 9, 13, 124, 125, 1249, 1250, 4095}) counts += std::to_string(k) + "\n";
  const auto path = dir.write("counts.txt", counts).string();
  MachineOptions watched;
  watched.watch_sram = true;  // every SRAM access off the stack, and the lowest write
  FirmwareRun run("counts:" + path, std::move(watched));
  run.run(Limits{});

  // No global or static data: every SRAM access is between SP and the initial SP.
  EXPECT_TRUE(run.machine->sram_outside_stack().empty())
      << run.machine->sram_outside_stack().size() << " accesses, the first at "
      << run.machine->sram_outside_stack().front().address;
  const auto stack = run.machine->stats().stack_bytes;
  EXPECT_GT(stack, 0U);
  EXPECT_LT(stack, 100U);

  FirmwareRun painted("counts:" + path);  // no hooks: the high-water mark from the paint
  painted.run(Limits{});
  EXPECT_EQ(painted.machine->stats().stack_bytes, stack);
  EXPECT_EQ(painted.machine->serial(), run.machine->serial()) << "watching SRAM moved a byte";
}

// .data and .bss at the bottom of SRAM, a heap just above them and the stack
// at the top, 1024 bytes of it written before main (data_stack.cpp): the
// figure is the stack's alone, from the paint as with the watch (which also
// sees the reset path's copy of .data and main's heap, both below the stack).
TEST(FirmwareMemory, TheStackAboveDataAndHeapIsMeasuredAlone) {
  const Limits limits{4, std::nullopt};
  for (const bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "watched" : "painted");
    MachineOptions options;
    options.watch_sram = watch;
    ImageRun run("data_stack", "const:0", std::move(options));
    ASSERT_EQ(run.machine.run(limits).exit_code, ExitCode::ok);
    ASSERT_EQ(run.text(), "1000\n\r0\n\r1\n\r2\n\r") << ".data copied, .bss cleared";
    EXPECT_EQ(run.machine.stats().stack_bytes, 1024U);
  }
}

// An image with one word of data just above its stack, shared by SysTick's
// handler and main: the watch records each access to it and none of the
// stack's (pushes included), and the exception frames, which the core
// writes, still count in the high-water mark.
TEST(FirmwareMemory, TheWatchRecordsWhatLiesOffTheStack) {
  constexpr std::uint32_t data_word = 0x2000'1000;  // the image's initial SP
  const Limits limits{std::nullopt, ticks_from_seconds(0.25)};
  MachineOptions watched;
  watched.watch_sram = true;
  ImageRun run("irq_systick_count", "const:0", std::move(watched));
  ASSERT_EQ(run.machine.run(limits).exit_code, ExitCode::ok);
  ASSERT_EQ(run.text(), "100\n\r200\n\r");

  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  for (const auto& access : run.machine.sram_outside_stack()) {
    EXPECT_EQ(access.address, data_word) << "at PC " << access.pc;
    ++(access.write ? writes : reads);
  }
  const auto interrupts = run.machine.stats().exceptions;
  ASSERT_GT(interrupts, 200U);
  EXPECT_EQ(writes, interrupts + 1) << "main's clear, then one per tick";
  EXPECT_GE(reads, interrupts);

  ImageRun painted("irq_systick_count");
  ASSERT_EQ(painted.machine.run(limits).exit_code, ExitCode::ok);
  EXPECT_GT(run.machine.stats().stack_bytes, 32U) << "at least one exception frame";
  EXPECT_EQ(run.machine.stats().stack_bytes, painted.machine.stats().stack_bytes);
  EXPECT_EQ(run.machine.serial(), painted.machine.serial());
}

TEST(FirmwareRate, FourDigitLinesGo159Point85PerVirtualSecondFrameAfterFrame) {
  FirmwareRun run("const:3.2");  // count 3971: the line "3176"
  run.run(lines(1000));
  const auto stats = run.machine->stats();

  EXPECT_EQ(run.text().substr(0, 6), "3176\n\r");
  const double rate = static_cast<double>(stats.lines) / to_seconds(stats.now);
  // A line is 6 frames of 16682.5 clocks, or 100095 clocks, which at 16 MHz makes 159.85 lines a
  // second. The half percent leaves room for the start-up, which is part of the measured time.
  EXPECT_NEAR(rate, 159.85, 159.85 * 0.005);
  // 10 bits of 1668.25 clocks each: no frame may end sooner after the one before.
  const auto& bytes = run.machine->serial();
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    // A frame is 16682.5 clocks; the bound drops the half clock so that rounding to whole clocks
    // passes.
    ASSERT_GE(bytes[i].time - bytes[i - 1].time, 16682 * piosc_period) << "byte " << i;
  }
}

TEST(FirmwareDeterminism, TwoRunsGiveTheSameBytesAtTheSameTimes) {
  MachineOptions options;
  options.record_accesses = true;
  FirmwareRun first("noise:7", options);
  FirmwareRun second("noise:7", options);
  first.run(lines(300));
  second.run(lines(300));

  // Rules out that both runs stopped early in the same way.
  ASSERT_EQ(first.machine->stats().lines, 300U);
  EXPECT_EQ(first.machine->serial(), second.machine->serial());
  EXPECT_EQ(first.machine->stats().instructions, second.machine->stats().instructions);
  EXPECT_EQ(first.machine->accesses().size(), second.machine->accesses().size());
}

TEST(FirmwareObservation, TheDumpDecodesToTheBytesOnTheWire) {
  ScratchDir dir;
  MachineOptions options;
  options.vcd = dir.file("run.vcd");
  FirmwareRun run("ramp:0.05", std::move(options));
  run.run(lines(8));
  // The text must be taken before the machine is destroyed, since text() reads it from there.
  const auto sent = run.text();
  run.machine.reset();  // closes the dump

  // sigrok's UART decoder at the firmware's 9591 baud, one byte per line of output.
  const std::string command = "sigrok-cli -I vcd -i " + dir.file("run.vcd").string() +
                              " -P uart:rx=U0Tx:baudrate=9591 -A uart=rx-data 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char line[128];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    unsigned byte = 0;
    // Lines of any other form, error messages included, add no byte, so a decoder that fails shows
    // up as a mismatch below.
    if (std::sscanf(line, "uart-1: %x", &byte) == 1) decoded += static_cast<char>(byte);
  }
  EXPECT_EQ(decoded, sent);
}

}  // namespace
}  // namespace vboard::testing

namespace vboard::testing {
namespace {

// An exception out of a model, through the machine's callbacks, ends the
// run as the board's own fault, unless it is a host output that failed.
struct ThrownCase {
  const char* name;
  std::function<void()> raise;
  ExitCode code;
  const char* text;
};

class ThrownThroughTheMachine : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(ThrownThroughTheMachine, EndsTheRunWithItsOwnCode) {
  FirmwareRun run("const:1");
  run.machine->board().adc(0).on_result_read = [](unsigned, std::uint16_t, Ticks) { GetParam().raise(); };
  const auto result = run.run(lines(2));
  EXPECT_EQ(result.exit_code, GetParam().code);
  EXPECT_EQ(result.reason, EndReason::fault);
  EXPECT_EQ(run.text(), "") << "the first reading ends the run";
  ASSERT_EQ(run.machine->diagnostics().size(), 1U);
  const auto& fault = run.machine->diagnostics().front();
  EXPECT_EQ(fault.code, GetParam().code);
  EXPECT_TRUE(fault.text.starts_with(GetParam().text)) << fault.text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThrownThroughTheMachine,
    ::testing::Values(
        ThrownCase{"LogicError", [] { throw std::logic_error("a broken invariant"); }, ExitCode::internal,
                   "internal error: a broken invariant, t="},
        ThrownCase{"RegisterOutOfRange", [] { static_cast<void>(std::vector<std::uint32_t>(4).at(9)); }, ExitCode::internal,
                   "internal error: "},
        ThrownCase{"OtherException", [] { throw std::bad_function_call(); }, ExitCode::internal, "internal error: "},
        ThrownCase{"FailedOutput", [] { throw posix::OutputError("cannot write VCD file x: No space left", ENOSPC); },
                   ExitCode::host_io, "host I/O error: cannot write VCD file x: No space left, t="}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vboard::testing
