// The exception model on images of its own (tests/images): nested
// interrupts of two priorities with SVC, PendSV, PRIMASK and BASEPRI; an
// interrupt from thread mode on PSP with the FP context; WFE and WFI woken
// by an interrupt, PRIMASK or not; a divide by zero delivered to the image's
// own UsageFault and then HardFault handler; an unaligned load trapped to
// the image's handler under CCR UNALIGN_TRP; neither trap taken by one that
// its IT block skips; each checked by its exact bytes and the time of every
// line's end. A lockup and a bad vector by their diagnostics and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "scheduler.h"

namespace vboard::testing {
namespace {

TEST(ExceptionImages, NestedInterruptsRunInPriorityOrder) {
  ImageRun run("irq_nested");
  const auto result = run.machine.run(Limits{4, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "ABa\n\rSP\n\rmB\n\rBmABa\n\r");
  EXPECT_EQ(run.line_ends(), (std::vector<Ticks>{5'220'187'500, 9'390'812'500, 13'561'437'500, 20'860'000'000}))
      << "picoseconds";
  EXPECT_EQ(run.machine.stats().exceptions, 8U) << "IRQ 0 twice, IRQ 1 four times, SVC, PendSV";
}

TEST(ExceptionImages, DivideByZeroGoesToTheImagesUsageFaultThenHardFaultHandler) {
  MachineOptions options;
  options.on_fault = FaultPolicy::vector;
  ImageRun run("fault_divide", "const:0", std::move(options));
  const auto result = run.machine.run(Limits{6, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "1\n\r33554432\n\r2\n\r1073741824\n\r33554432\n\r3\n\r");
  EXPECT_EQ(run.line_ends(), (std::vector<Ticks>{3'137'312'500, 13'563'875'000, 16'691'812'500, 29'203'687'500,
                                                      39'630'250'000, 42'758'250'000}))
      << "picoseconds";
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
  EXPECT_EQ(run.line_ends(), (std::vector<Ticks>{3'137'375'000, 13'563'937'500, 16'691'875'000, 29'203'750'000}))
      << "picoseconds";
  const auto& diagnostics = run.machine.diagnostics();
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].text.rfind("unaligned access: 4-byte load from 0x20000ff1 with CCR UNALIGN_TRP set, PC 0x", 0), 0U);
}

TEST(ExceptionImages, ThreadModeOnPspWithTheFpContextGetsItsFrameBack) {
  ImageRun run("irq_psp_fp");
  const auto result = run.machine.run(Limits{4, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_EQ(run.text(), "4294967277\n\r1\n\r6\n\r1\n\r") << "EXC_RETURN 0xFFFFFFED, S0, CONTROL, SP";
  EXPECT_EQ(run.line_ends(), (std::vector<Ticks>{12'532'312'500, 15'660'312'500, 18'788'250'000, 21'916'250'000})) << "picoseconds";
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
  EXPECT_EQ(run.line_ends(), (std::vector<Ticks>{3'133'750'000, 7'304'375'000, 10'432'312'500})) << "picoseconds";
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
        EndCase{"fault_bad_vector", FaultPolicy::stop, ExitCode::bad_vector,
                "bad vector: exception 11 taken to vector 0x00000000 at 0x0000002c (no handler)"}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      return std::string(info.param.image) + (info.param.policy == FaultPolicy::vector ? "_vector" : "_stop");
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

TEST(ExceptionImages, DivideByZeroStopsTheRunByDefault) {
  ImageRun run("fault_divide");
  const auto result = run.machine.run(Limits{6, std::nullopt});
  EXPECT_EQ(result.exit_code, ExitCode::cpu_exception);
  EXPECT_EQ(result.reason, EndReason::fault);
}

}  // namespace
}  // namespace vboard::testing
