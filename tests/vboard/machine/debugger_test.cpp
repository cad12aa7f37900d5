// The machine as a debugger drives it: breakpoints, steps, interrupts and
// memory, with virtual time standing still while halted, so that a session
// leaves the same bytes at the same times as a run without one.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "firmware_run.h"

namespace vboard::testing {
namespace {

// Bit 0 of a Thumb function's symbol value is set, while the PC and breakpoints use the even
// address, so it is cleared. ASSERT macros cannot be used in a function that returns a value,
// hence the EXPECT and the fallback of 0.
std::uint32_t print_uart() {
  const auto symbol = firmware_image().symbol("_Z10print_UARTt");
  EXPECT_TRUE(symbol.has_value());
  return symbol ? symbol->value & ~1U : 0;
}

TEST(Debugger, BreaksStepsAndResumesWithoutDisturbingTime) {
  FirmwareRun plain("const:3.2");  // every line "3176"
  plain.run(lines(3));

  FirmwareRun debugged("const:3.2");
  auto& m = *debugged.machine;
  const auto at = print_uart();
  ASSERT_TRUE(m.insert_breakpoint(at));

  ASSERT_EQ(m.resume({}), Halt::breakpoint);
  // The halt comes before the instruction at the breakpoint executes, so the PC is still the
  // function's entry and r0 still holds what the caller passed.
  EXPECT_EQ(m.read_register(15), at);
  EXPECT_EQ(m.read_register(0), 3176U) << "print_UART's argument";
  const Ticks halted = m.now();
  const auto instructions = m.stats().instructions;
  std::array<std::uint8_t, 4> word{};
  ASSERT_TRUE(m.read_memory(0, word));
  EXPECT_EQ(word, (std::array<std::uint8_t, 4>{0x00, 0x02, 0x00, 0x20})) << "initial SP in the vector table";
  EXPECT_EQ(m.now(), halted);

  ASSERT_EQ(m.step(), Halt::step);
  EXPECT_NE(m.read_register(15), at);
  EXPECT_EQ(m.now(), halted + 5 * vboard::piosc_period) << "PUSH {r4, r5, r6, lr}: 1 + 4 clocks";
  EXPECT_EQ(m.stats().instructions, instructions + 1);

  ASSERT_EQ(m.resume({}), Halt::breakpoint) << "the next line";
  EXPECT_EQ(m.read_register(15), at);
  EXPECT_EQ(m.stats().lines, 1U);

  EXPECT_TRUE(m.remove_breakpoint(at));
  // With the breakpoint gone, it is the callback's true that ends this resume.
  EXPECT_EQ(m.resume([] { return true; }), Halt::interrupted);
  EXPECT_EQ(debugged.run(lines(3)).reason, EndReason::lines);
  EXPECT_EQ(m.serial(), plain.machine->serial());
}

// UART0_Write stores the byte, then polls UARTFR.BUSY: ldr, lsls, bmi back.
TEST(Debugger, ABreakpointInAPollingLoopStopsOnEveryTurn) {
  FirmwareRun run("const:3.2");
  auto& m = *run.machine;
  const auto symbol = firmware_image().symbol("_Z11UART0_Writeh");
  ASSERT_TRUE(symbol.has_value());
  const std::uint32_t poll = (symbol->value & ~1U) + 4;  // the loop's load
  ASSERT_TRUE(m.insert_breakpoint(poll));
  ASSERT_EQ(m.resume({}), Halt::breakpoint);
  ASSERT_EQ(m.resume({}), Halt::breakpoint);  // round once: the byte is still on the wire
  const Ticks first = m.now();
  ASSERT_EQ(m.resume({}), Halt::breakpoint);
  EXPECT_EQ(m.read_register(15), poll);
  // ldr 2, lsls 1, a taken bmi 1 + 1: one turn, not a skip to the frame's end.
  EXPECT_EQ(m.now() - first, 5 * vboard::piosc_period);
}

TEST(Debugger, StepsOverATakenBranchAsOneInstruction) {
  FirmwareRun run("const:3.2");
  auto& m = *run.machine;
  const auto branch = print_uart() + 0xC;  // BLE over the digit count: taken for 3176
  ASSERT_TRUE(m.insert_breakpoint(branch));
  ASSERT_EQ(m.resume({}), Halt::breakpoint);
  const Ticks halted = m.now();
  const auto instructions = m.stats().instructions;
  ASSERT_EQ(m.step(), Halt::step);
  EXPECT_EQ(m.read_register(15), print_uart() + 0x44);
  EXPECT_EQ(m.now(), halted + (1 + 1) * vboard::piosc_period) << "1 clock and a refill of 1 (a target from an immediate)";
  EXPECT_EQ(m.stats().instructions, instructions + 1);
}

TEST(Debugger, StepsOntoAnInstructionArmv7mLacksAsAFaultAtIt) {
  ImageRun run("rule_armv8m_register");  // main: MRS r0, MSPLIM, which the engine alone would run
  auto& m = run.machine;
  const auto main = run.image.symbol("main");
  ASSERT_TRUE(main.has_value());
  const std::uint32_t at = main->value & ~1U;
  ASSERT_TRUE(m.insert_breakpoint(at));
  ASSERT_EQ(m.resume({}), Halt::breakpoint);
  EXPECT_EQ(m.read_register(15), at);
  const auto instructions = m.stats().instructions;
  ASSERT_EQ(m.step(), Halt::fault);
  EXPECT_EQ(m.read_register(15), at) << "the fault is the instruction's, before it runs";
  EXPECT_EQ(m.stats().instructions, instructions);
  ASSERT_FALSE(m.diagnostics().empty());
  char pc[16];
  std::snprintf(pc, sizeof pc, "0x%08x", at);
  EXPECT_EQ(m.diagnostics().back().text.rfind(std::string("undefined instruction 0xf3ef800a, PC ") + pc, 0), 0U)
      << m.diagnostics().back().text;
}

// What a debugger leaves behind when it goes: the run goes on as if it had
// not been there, past the end of the first slice of free running (0.1 s).
struct Visit {
  const char* name;
  std::function<void(Machine&)> visit;
};

// gtest prints a failing parameter through this overload; the std::function member has no readable
// form of its own.
void PrintTo(const Visit& v, std::ostream* os) { *os << v.name; }

class AfterADebuggerTest : public ::testing::TestWithParam<Visit> {};

TEST_P(AfterADebuggerTest, RunsOnAsAPlainRun) {
  FirmwareRun plain("const:3.2");
  plain.run(lines(20));
  FirmwareRun debugged("const:3.2");
  // A failed ASSERT in a visit leaves only the lambda, so the checks below still run.
  GetParam().visit(*debugged.machine);
  EXPECT_EQ(debugged.run(lines(20)).reason, EndReason::lines);
  EXPECT_TRUE(debugged.machine->diagnostics().empty()) << debugged.machine->diagnostics().front().text;
  EXPECT_EQ(debugged.text(), plain.text());
}

INSTANTIATE_TEST_SUITE_P(Visits, AfterADebuggerTest, ::testing::Values(
    Visit{"Step", [](Machine& m) { ASSERT_EQ(m.step(), Halt::step); }},
    Visit{"BreakpointSetAndCleared", [](Machine& m) {
      ASSERT_TRUE(m.insert_breakpoint(print_uart()));
      ASSERT_TRUE(m.remove_breakpoint(print_uart()));
    }},
    Visit{"BreakpointHit", [](Machine& m) {
      ASSERT_TRUE(m.insert_breakpoint(print_uart()));
      ASSERT_EQ(m.resume({}), Halt::breakpoint);
      ASSERT_TRUE(m.remove_breakpoint(print_uart()));
    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Debugger, ReachesFlashAndSramButNotThePeripherals) {
  FirmwareRun run("const:1");
  auto& m = *run.machine;
  const std::array<std::uint8_t, 4> pattern{1, 2, 3, 4};
  std::array<std::uint8_t, 4> back{};

  EXPECT_TRUE(m.write_memory(0x2000'0100, pattern));
  EXPECT_TRUE(m.read_memory(0x2000'0100, back));
  EXPECT_EQ(back, pattern);
  EXPECT_FALSE(m.read_memory(0x4000'C018, back)) << "UARTFR: reads have side effects elsewhere";
  // Two of the four bytes lie in SRAM, which ends at 0x20008000, and two beyond it: a range that
  // fits only in part is refused.
  EXPECT_FALSE(m.read_memory(0x2000'7FFE, back)) << "runs past the end of SRAM";
  EXPECT_FALSE(m.insert_breakpoint(0x3000'0000));
}

// What a register view reads: whole words through the bus, as the core's
// accesses go; a gated block with its clock off fails, as on the chip.
TEST(Debugger, ReachesDeviceRegistersAsWholeWordsThroughTheBus) {
  FirmwareRun run("const:1");
  auto& m = *run.machine;
  std::array<std::uint8_t, 4> word{};
  const auto value = [&word] { return word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24; };
  EXPECT_FALSE(m.read_device(0x4000'C018, word)) << "UARTFR before the firmware opens UART0's clock";
  ASSERT_TRUE(m.read_device(0x400F'E608, word)) << "RCGCGPIO: system control is not gated";
  EXPECT_EQ(value(), 0);
  run.run(lines(1));
  ASSERT_TRUE(m.read_device(0x4000'C030, word));
  EXPECT_EQ(value() & 0x301, 0x301) << "UARTCTL: UARTEN, TXE, RXE";
  ASSERT_TRUE(m.read_device(0x4000'C01C, word)) << "an offset no model declares reads 0";
  EXPECT_EQ(value(), 0);
  ASSERT_TRUE(m.read_device(0xE000'ED88, word));
  EXPECT_EQ(value(), 0x00F0'0000) << "CPACR: the FPU granted";
  const std::array<std::uint8_t, 4> all_pins{0xFF, 0, 0, 0};
  ASSERT_TRUE(m.write_device(0x4002'5400, all_pins)) << "GPIODIR, port F";
  ASSERT_TRUE(m.read_device(0x4002'5400, word));
  EXPECT_EQ(value(), 0xFF);
  std::array<std::uint8_t, 2> half{};
  EXPECT_FALSE(m.read_device(0x4000'C018, half)) << "not a whole word";
  EXPECT_FALSE(m.read_device(0x4000'C019, word)) << "unaligned";
  EXPECT_FALSE(m.read_device(0x4000'2000, word)) << "a reserved block";
  EXPECT_FALSE(m.read_device(0x2000'0000, word)) << "SRAM is read_memory's";
}

TEST(Debugger, RegistersInGdbOrder) {
  // Nothing has run yet, so these are the reset values taken from the vector table: 13 is SP, 15
  // the PC and 16 xPSR. The reset vector's bit 0 does not appear in the PC but as the T bit, bit
  // 24 of xPSR.
  FirmwareRun run("const:1");
  auto& m = *run.machine;
  EXPECT_EQ(m.read_register(13), 0x2000'0200U) << "SP from word 0";
  const auto reset = firmware_image().read_word(4);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(m.read_register(15), *reset & ~1U) << "PC from word 1";
  EXPECT_NE(m.read_register(16) & (1U << 24), 0U) << "xPSR's Thumb bit";
  m.write_register(4, 0x1234'5678);
  EXPECT_EQ(m.read_register(4), 0x1234'5678U);
}

}  // namespace
}  // namespace vboard::testing
