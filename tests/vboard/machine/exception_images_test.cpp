// The exception model on images of its own (tests/images): nested
// interrupts of two priorities with SVC, PendSV, PRIMASK and BASEPRI; an
// interrupt from thread mode on PSP with the FP context; WFE and WFI woken
// by an interrupt, PRIMASK or not; a divide by zero delivered to the image's
// own UsageFault and then HardFault handler; an unaligned load trapped to
// the image's handler under CCR UNALIGN_TRP; neither trap taken by one that
// its IT block skips; each checked by its exact bytes and the time of every
// line's end; imprecise store faults and precise load ones; unaligned
// multiple, doubleword and FP transfers; frames with CCR STKALIGN clear;
// BASEPRI's implemented bits and BASEPRI_MAX; lazy FP stacking; a tail
// chain. A lockup and a bad vector by their diagnostics and exit codes.
// The core is a Cortex-M4 (ARMv7-M): ARMv8-M's instructions are undefined,
// CONTROL has FPCA and never SFPA, and an unprivileged thread keeps nPRIV
// over an exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu.h"
#include "firmware_run.h"
#include "scheduler.h"

namespace vboard::testing {
namespace {

// The images' UART0: 8N1 at 9600 (IBRD 104, FBRD 17) from the 16 MHz PIOSC.
constexpr Ticks clock_16mhz = period_of(16'000'000);
constexpr Ticks frame_9600 = uart_frame(104, 17, clock_16mhz);

// The line ends of `text` sent back to back from the clock `first_frame_clock`.
std::vector<Ticks> line_ends_from(std::uint64_t first_frame_clock, std::string_view text) {
  return back_to_back_line_ends(first_frame_clock * clock_16mhz, text, frame_9600, clock_16mhz);
}

TEST(ExceptionImages, NestedInterruptsRunInPriorityOrder) {
  ImageRun run("irq_nested");
  const auto result = run.machine.run(Limits{4, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "ABa\n\rSP\n\rmB\n\rBmABa\n\r");
  EXPECT_EQ(run.line_ends(), line_ends_from(98, "ABa\n\rSP\n\rmB\n\rBmABa\n\r"));
  EXPECT_EQ(run.machine.stats().exceptions, 8U) << "IRQ 0 twice, IRQ 1 four times, SVC, PendSV";
}

TEST(ExceptionImages, DivideByZeroGoesToTheImagesUsageFaultThenHardFaultHandler) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun run("fault_divide", "const:0", std::move(options));
  const auto result = run.machine.run(Limits{6, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r33554432\n\r2\n\r1073741824\n\r33554432\n\r3\n\r");
  EXPECT_EQ(run.line_ends(), line_ends_from(126, "1\n\r33554432\n\r2\n\r1073741824\n\r33554432\n\r3\n\r"));
  const auto& diagnostics = run.machine.diagnostics();
  ASSERT_EQ(diagnostics.size(), 2U);
  EXPECT_EQ(diagnostics[0].text.rfind("divide by zero: UDIV/SDIV with CCR DIV_0_TRP set, PC 0x", 0), 0U);
  EXPECT_NE(diagnostics[0].text.find(": vectored"), std::string::npos);
}

TEST(ExceptionImages, UnalignedLoadTrapsOnlyWithUnalignTrp) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun run("fault_unaligned", "const:0", std::move(options));
  const auto result = run.machine.run(Limits{4, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r16777216\n\r2\n\r1430532898\n\r") << "CFSR UNALIGNED, then the load taken";
  EXPECT_EQ(run.line_ends(), line_ends_from(132, "1\n\r16777216\n\r2\n\r1430532898\n\r"));
  const auto& diagnostics = run.machine.diagnostics();
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].text.rfind("unaligned access: 4-byte load from 0x20000ff1 with CCR UNALIGN_TRP set, PC 0x", 0), 0U);
}

TEST(ExceptionImages, ThreadModeOnPspWithTheFpContextGetsItsFrameBack) {
  ImageRun run("irq_psp_fp");
  const auto result = run.machine.run(Limits{4, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "4294967277\n\r1\n\r6\n\r1\n\r") << "EXC_RETURN 0xFFFFFFED, S0, CONTROL, SP";
  EXPECT_EQ(run.line_ends(), line_ends_from(307, "4294967277\n\r1\n\r6\n\r1\n\r"));
}

// Images of the core's own rules, each by its exact lines and their times.
struct CoreCase {
  const char* image;
  FaultPolicy policy;
  const char* text;
  std::uint64_t first_frame_clock;  // the lines then leave back to back
  const char* why;
};

void PrintTo(const CoreCase& c, std::ostream* out) { *out << c.image; }

class CoreRules : public ::testing::TestWithParam<CoreCase> {};

TEST_P(CoreRules, ImageWritesItsLinesAtTheirTimes) {
  const auto& c = GetParam();
  MachineOptions options;
  options.on_fault = c.policy;
  ImageRun run(c.image, "const:0", std::move(options));
  const std::string text = c.text;
  const auto result =
      run.machine.run(Limits{static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\r')), std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), text) << c.why;
  EXPECT_EQ(run.line_ends(), line_ends_from(c.first_frame_clock, text));
}

INSTANTIATE_TEST_SUITE_P(
    Images, CoreRules,
    ::testing::Values(
        CoreCase{"fault_imprecise", FaultPolicy::vector,
                 "1024\n\r6\n\r7\n\r1024\n\r2\n\r0\n\r33280\n\r1073795072\n\r0\n\r4\n\r", 203,
                 "stores: IMPRECISERR without BFAR, the stacked PC past the store (the next block; for an "
                 "unmapped address the next instruction); the load: PRECISERR, BFARVALID, BFAR, at the load"},
        CoreCase{"fault_unaligned_multiple", FaultPolicy::vector,
                 "16777216\n\r16777216\n\r16777216\n\r16777216\n\r16777216\n\r1430532898\n\r1\n\r"
                 "2289526357\n\r", 273,
                 "LDRD, LDM, STRD, VLDR, STM unaligned fault with UNALIGN_TRP clear; LDR does not; a skipped "
                 "or aligned LDRD does not"},
        CoreCase{"irq_stack_align", FaultPolicy::stop, "32\n\r0\n\r1\n\r36\n\r512\n\r1\n\r", 159,
                 "STKALIGN clear: the frame right below SP, xPSR bit 9 clear; set: realigned to 8"},
        CoreCase{"irq_basepri", FaultPolicy::stop,
                 "0\n\rI\n\r1\n\r64\n\r64\n\r32\n\r32\n\r0\n\r0\n\r16\n\rI\n\r", 116,
                 "BASEPRI's bits 4:0 read 0 (0x10 masks nothing); BASEPRI_MAX only raises; VECTPENDING heeds "
                 "BASEPRI and FAULTMASK, not PRIMASK"},
        CoreCase{"irq_lazy_fp", FaultPolicy::stop,
                 "3221225497\n\r32\n\r2779096485\n\r3221225496\n\r1065353216\n\r1\n\r3221225497\n\r"
                 "1065353216\n\r3221225496\n\r2147483648\n\r1065353216\n\r0\n\r", 691,
                 "LSPEN: entry reserves the FP frame (LSPACT, FPCAR), the first FP instruction saves it, a return "
                 "with it unsaved restores nothing; LSPEN clear: stacked at once; ASPEN clear: FPCA stays clear"},
        CoreCase{"irq_tail_chain", FaultPolicy::stop, "14\n\r1\n\r", 196,
                 "IRQ 1, pended by IRQ 0, chained in 6 clocks (30 with a return and an entry); main's "
                 "registers back"}),
    [](const ::testing::TestParamInfo<CoreCase>& param_info) { return std::string(param_info.param.image); });

// The engine itself: Unicorn 2.0.1 opened with UC_MODE_MCLASS runs its
// Cortex-M33 whatever model is asked for; the Cpu's is the Cortex-M4, which
// takes LDA as undefined and shows no SFPA after an FP instruction.
TEST(Core, IsUnicornsCortexM4Model) {
  Cpu cpu;
  int model = -1;
  ASSERT_EQ(uc_ctl_get_cpu_model(cpu.engine(), &model), UC_ERR_OK);
  EXPECT_EQ(model, UC_CPU_ARM_CORTEX_M4);

  cpu.map_memory(0, 0x1000, UC_PROT_ALL);
  // lda r0, [r1]; then vmov s0, r1; mrs r0, control
  const std::vector<std::uint8_t> code{0xd1, 0xe8, 0xaf, 0x0f, 0x00, 0xee, 0x10, 0x1a, 0xef, 0xf3, 0x14, 0x80};
  cpu.write_memory(0x100, code);
  cpu.set_reg(UC_ARM_REG_R1, 0x800);
  EXPECT_EQ(cpu.start(0x100, 1), UC_ERR_INSN_INVALID);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_PC), 0x100U);
  EXPECT_EQ(cpu.start(0x104, 2), UC_ERR_OK);
  EXPECT_EQ(cpu.reg(UC_ARM_REG_R0), 0x4U) << "CONTROL: FPCA alone";
}

TEST(ExceptionImages, Armv8mInstructionsAreUndefinedInstructionsDeliveredToTheUsageFaultHandler) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun run("fault_armv8m", "const:0", std::move(options));
  const auto result = run.machine.run(Limits{9, ticks_from_seconds(1)});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r2\n\r3\n\r4\n\r5\n\r6\n\r7\n\r8\n\r9\n\r")
      << "each case's R0, set just before it in its block, with UNDEFINSTR at its own address; then main";
  struct Fault {
    const char* label;
    const char* encoding;
  };
  const std::vector<Fault> faults{{"armv8m_lda", "0xe8d10faf"},        {"armv8m_mrs_msplim", "0xf3ef800a"},
                                  {"armv8m_sg", "0xe97fe97f"},         {"armv8m_bxns", "0x4774"},
                                  {"armv7a_ldrexd", "0xe8d1027f"},     {"armv8m_vlldm", "0xec310a00"},
                                  {"armv8m_msr_psplim", "0xf380880b"}, {"armv8m_tt", "0xe841f000"}};
  const auto& diagnostics = run.machine.diagnostics();
  ASSERT_EQ(diagnostics.size(), faults.size());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto symbol = run.image.symbol(faults[i].label);
    ASSERT_TRUE(symbol.has_value()) << faults[i].label;
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", symbol->value & ~1U);
    const std::string expected = std::string("undefined instruction ") + faults[i].encoding + ", PC " + pc;
    EXPECT_EQ(diagnostics[i].text.rfind(expected, 0), 0U) << diagnostics[i].text;
    EXPECT_NE(diagnostics[i].text.find(": vectored"), std::string::npos);
  }
}

TEST(ExceptionImages, ControlShowsFpcaAloneAroundFloatingPointCodeAndAnSvc) {
  ImageRun run("fp_control");
  const auto result = run.machine.run(Limits{9, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "0\n\r4\n\r0\n\r4\n\r4294967273\n\r4\n\r1\n\r15\n\r0\n\r")
      << "CONTROL before and after VMOV, in the handler on entry and after its VMOV, EXC_RETURN 0xFFFFFFE9, CONTROL "
         "after the return, S0, the APSR's GE bits, FAULTMASK (the handler's cleared by the return)";
}

TEST(ExceptionImages, AnUnprivilegedThreadOnPspKeepsNprivAndItsStackOverAnSvc) {
  ImageRun run("svc_unprivileged");
  const auto result = run.machine.run(Limits{12, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  const std::string round = "4294967293\n\r1\n\r0\n\r1\n\r3\n\r1\n\r";
  EXPECT_EQ(run.text(), round + round)
      << "EXC_RETURN 0xFFFFFFFD, CONTROL nPRIV, PRIMASK + BASEPRI untouched by the thread, MSP; "
         "CONTROL nPRIV | SPSEL, PSP";
  EXPECT_EQ(run.machine.stats().exceptions, 2U);
}

TEST(ExceptionImages, WfeAndWfiSleepUntilAnInterruptIsPendingEvenUnderPrimask) {
  ImageRun run("irq_wfe");
  // IRQ 0 from outside, as a device's line would raise it.
  auto& board = run.machine.board();
  Event first(board.scheduler(), [&](Ticks) { board.nvic().set_pending(exception::first_irq, true); });
  Event second(board.scheduler(), [&](Ticks) { board.nvic().set_pending(exception::first_irq, true); });
  first.arm(ticks_from_seconds(0.001));
  second.arm(ticks_from_seconds(0.002));
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.02)});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\ri2\n\r3\n\ri");
  EXPECT_EQ(run.line_ends(), line_ends_from(82, "1\n\ri2\n\r3\n\ri"));
  EXPECT_EQ(run.machine.stats().exceptions, 2U);
}

struct EndCase {
  const char* image;
  FaultPolicy policy;
  ExitCode code;
  const char* diagnostic;  // how the last one starts
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.image; }

class ExceptionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ExceptionEnd, EndsWithItsDiagnosticAndExitCode) {
  const auto& c = GetParam();
  MachineOptions options;
  options.on_fault = c.policy;
  ImageRun run(c.image, "const:0", std::move(options));
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.01)});
  EXPECT_EQ(result.exit_code, c.code);
  ASSERT_FALSE(run.machine.diagnostics().empty());
  EXPECT_EQ(run.machine.diagnostics().back().text.rfind(c.diagnostic, 0), 0U) << run.machine.diagnostics().back().text;
}

INSTANTIATE_TEST_SUITE_P(
    Images, ExceptionEnd,
    ::testing::Values(
        EndCase{"fault_lockup", FaultPolicy::vector, ExitCode::lockup,
                "lockup: undefined instruction 0xde01 in exception 3, where not even HardFault can preempt, PC "},
        EndCase{"fault_lockup", FaultPolicy::stop, ExitCode::undefined_instruction, "undefined instruction 0xde00"},
        EndCase{"fault_unaligned", FaultPolicy::stop, ExitCode::cpu_exception,
                "unaligned access: 4-byte load from 0x20000ff1 with CCR UNALIGN_TRP set, PC 0x"},
        EndCase{"fault_armv8m", FaultPolicy::stop, ExitCode::undefined_instruction,
                "undefined instruction 0xe8d10faf, PC "},
        EndCase{"fault_bad_vector", FaultPolicy::stop, ExitCode::bad_vector,
                "bad vector: exception 11 taken to vector 0x00000000 at 0x0000002c (no handler)"},
        EndCase{"fault_rom", FaultPolicy::stop, ExitCode::bus_fault,
                "ROM: 4-byte read of 0x01000044: the on-chip ROM (its driver library) is not modelled, PC 0x"},
        // Stopped at the store itself, as any chip rule stops the run.
        EndCase{"fault_imprecise", FaultPolicy::stop, ExitCode::clock_off,
                "clock off: UART1 UARTDR (0x4000d000) written while its clock is disabled, PC 0x"},
        EndCase{"fault_unaligned_multiple", FaultPolicy::stop, ExitCode::cpu_exception,
                "unaligned access: 8-byte load from 0x20000fe9 by a multiple, doubleword, exclusive or "
                "floating-point transfer, PC 0x"}),
    [](const ::testing::TestParamInfo<EndCase>& param_info) {
      return std::string(param_info.param.image) + (param_info.param.policy == FaultPolicy::vector ? "_vector" : "_stop");
    });

// A handler that returns to its fault: hundreds of thousands of faults a
// second, kept as one diagnostic with its count, and one line for it at the end.
TEST(ExceptionImages, AFaultThatComesBackIsCountedNotKeptAgain) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  std::size_t heard = 0;
  options.on_diagnostic = [&heard](const Diagnostic&) { ++heard; };
  ImageRun run("fault_repeat", "const:0", std::move(options));
  const auto result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.5)});
  EXPECT_EQ(result.reason, EndReason::time);
  EXPECT_EQ(run.text(), "1\n\r");
  const auto& diagnostics = run.machine.diagnostics();
  ASSERT_EQ(diagnostics.size(), 2U);
  EXPECT_EQ(heard, 2U);
  EXPECT_NE(diagnostics[0].text.find("undefined instruction"), std::string::npos) << diagnostics[0].text;
  EXPECT_GT(diagnostics[0].repeats, 100'000U);
  EXPECT_EQ(diagnostics[1].text.rfind("repeated " + std::to_string(diagnostics[0].repeats) + " more times", 0), 0U)
      << diagnostics[1].text;
  EXPECT_EQ(run.machine.stats().exceptions, diagnostics[0].repeats + 1);
}

TEST(ExceptionImages, AFetchFromAnExecuteNeverRegionIsAMemManageFault) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun vectored("fault_execute_never", "const:0", std::move(options));
  EXPECT_EQ(vectored.machine.run(Limits{std::nullopt, ticks_from_seconds(0.1)}).exit_code, ExitCode::ok);
  EXPECT_EQ(vectored.text(), "1\n\r1\n\r1073790976\n\r2\n\r1073741824\n\r1\n\r3758100480\n\r3\n\r");

  ImageRun stopped("fault_execute_never");
  const auto result = stopped.machine.run(Limits{std::nullopt, ticks_from_seconds(0.1)});
  EXPECT_EQ(result.exit_code, ExitCode::cpu_exception);
  ASSERT_FALSE(stopped.machine.diagnostics().empty());
  EXPECT_EQ(stopped.machine.diagnostics().front().text.rfind(
                "MemManage fault: instruction fetch from 0x4000c000, in an execute-never region (the peripherals), "
                "PC 0x4000c000",
                0),
            0U)
      << stopped.machine.diagnostics().front().text;
  // The line written just before the fault was still in UART0's FIFO: it goes out after it.
  EXPECT_EQ(stopped.text(), "1\n\r");
  ASSERT_EQ(stopped.line_ends().size(), 1U);
  EXPECT_GT(stopped.line_ends()[0], stopped.machine.diagnostics().front().time);
}

// A read of the on-chip ROM is a precise BusFault, with BFAR, like any other bus fault.
TEST(ExceptionImages, AReadOfTheRomIsDeliveredAsABusFault) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun run("fault_rom", "const:0", std::move(options));
  EXPECT_EQ(run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.1)}).exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "33280\n\r16777284\n\r2\n\r");
  ASSERT_FALSE(run.machine.diagnostics().empty());
  EXPECT_EQ(run.machine.diagnostics().front().text.rfind(
                "ROM: 4-byte read of 0x01000044: the on-chip ROM (its driver library) is not modelled, PC 0x", 0),
            0U)
      << run.machine.diagnostics().front().text;
}

TEST(ExceptionImages, DivideByZeroStopsTheRunByDefault) {
  ImageRun run("fault_divide");
  const auto result = run.machine.run(Limits{6, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::cpu_exception);
  EXPECT_EQ(result.reason, EndReason::fault);
}

}  // namespace
}  // namespace vboard::testing
