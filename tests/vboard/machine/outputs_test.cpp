// The vboard executable when its outputs fail or stall and when its options
// or input files are bad: a one-line message and the exit code, never an
// abort, a hang or a silent end; Ctrl-C ends a run that waits on a stalled
// reader, with the VCD finished, and a scenario's wait on a sleeping core.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "unique_fd.h"

namespace vboard {
namespace {

using test_support::ChildProcess;
using test_support::eventually;
using test_support::Pipe;
using test_support::read_file;
using test_support::Redirect;
using test_support::TempDir;
using test_support::write_file;
using namespace std::chrono_literals;

// Starts the vboard executable as a child process with options, files or streams that make it fail
// or stall, waits for it under a time limit, and compares its exit code and stderr. Most cases are
// rows of tables run by parameterized tests; each test works in its own temporary directory, whose
// path is put into the rows only when the test runs. Where a pipe or FIFO is involved, the order
// of opening and closing its ends decides what the child sees, so those steps must stay in place.
const std::string firmware = std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf";

std::string expand(std::string text, const TempDir& dir) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.path().string()},
                                   {"{firmware}", firmware}}) {
    // The search starts again from the front after each replacement, so a value must not contain
    // its own key, or the loop would not end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

// stderr's lines from vboard, the report's JSON left out.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are kept, so a stray blank line on stderr fails a comparison of the whole list.
    if (!line.starts_with("{")) lines.push_back(line);
  }
  return lines;
}

// One command line and the way it must end. The name becomes part of the test's name, so it has to
// be unique in its suite and made of letters, digits and underscores.
struct Failure {
  const char* name;
  std::vector<std::string> args;  // "{dir}": the test's directory, "{firmware}": the image
  std::vector<Redirect> streams;
  int exit_code;
  std::string message;  // stderr's one line; empty: none can be written
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Failure& c) { return out << c.name; }

class Refusal : public ::testing::TestWithParam<Failure> {};

TEST_P(Refusal, IsOneLineAndItsExitCode) {
  TempDir dir;
  test_support::write_file(dir / "long.txt", std::string(1'000'000, '1') + "\n");
  std::vector<std::string> argv = {VBOARD_EXECUTABLE};
  for (const auto& arg : GetParam().args) argv.push_back(expand(arg, dir));
  ChildProcess vboard(argv, dir.path(), "vboard", GetParam().streams);
  EXPECT_EQ(vboard.wait(30s), GetParam().exit_code) << vboard.err();
  if (GetParam().message.empty()) return;
  EXPECT_EQ(messages(vboard.err()), std::vector<std::string>{expand(GetParam().message, dir)}) << vboard.err();
}

const std::vector<std::string> run = {"--no-realtime", "--lines", "3"};

// The first list is taken by value, so the shared base arguments stay unchanged for the next row.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Refusal,
    ::testing::Values(
        Failure{"VcdOnAFullDisk", with(run, {"--serial", "file:/dev/null", "--vcd", "/dev/full", "{firmware}"}), {}, 3,
                "vboard: cannot write VCD file /dev/full: No space left on device"},
        Failure{"VcdInAMissingDirectory",
                with(run, {"--serial", "file:/dev/null", "--vcd", "{dir}/no/run.vcd", "{firmware}"}), {}, 3,
                "vboard: cannot create VCD file {dir}/no/run.vcd: No such file or directory"},
        Failure{"TraceOnAFullDisk", with(run, {"--serial", "file:/dev/null", "--trace", "/dev/full", "{firmware}"}),
                {}, 3,
                "vboard: fault: host I/O error: cannot write trace file /dev/full: No space left on device, "
                "t=0.000022812 s"},
        Failure{"SerialFileOnAFullDisk", with(run, {"--serial", "file:/dev/full", "{firmware}"}), {}, 3,
                "vboard: fault: host I/O error: cannot write serial output /dev/full: No space left on device, "
                "t=0.018828000 s"},
        Failure{"StdoutOnAFullDisk", with(run, {"{firmware}"}), {Redirect::to_file(1, "/dev/full")}, 3,
                "vboard: fault: host I/O error: cannot write standard output: No space left on device, "
                "t=0.018828000 s"},
        // The VCD would otherwise be opened as fd 1 and take the stream.
        Failure{"StdoutClosed", with(run, {"--vcd", "{dir}/run.vcd", "{firmware}"}), {Redirect::closed(1)}, 3,
                "vboard: standard output is closed: give --serial file:PATH or --serial pty"},
        Failure{"CoverageOnAFullDisk",
                with(run, {"--serial", "file:/dev/null", "--coverage", "/dev/full", "{firmware}"}), {}, 3,
                "vboard: cannot write coverage tracefile /dev/full: No space left on device"},
        // Both are made before the run, so that it is not wasted.
        Failure{"CoverageInAMissingDirectory",
                with(run, {"--serial", "file:/dev/null", "--coverage", "{dir}/no/run.info", "{firmware}"}), {}, 3,
                "vboard: cannot create coverage tracefile {dir}/no/run.info: No such file or directory"},
        Failure{"ItmInAMissingDirectory",
                with(run, {"--serial", "file:/dev/null", "--itm", "file:{dir}/no/itm.bin", "{firmware}"}), {}, 3,
                "vboard: cannot create ITM output {dir}/no/itm.bin: No such file or directory"},
        Failure{"JUnitInAMissingDirectory",
                {"--expect-text", "1", "--serial", "file:/dev/null", "--junit", "{dir}/no/junit.xml", "{firmware}"},
                {}, 3, "vboard: cannot create JUnit file {dir}/no/junit.xml: No such file or directory"},
        Failure{"ReportOnAFullDisk", with(run, {"--serial", "file:/dev/null", "--report", "{firmware}"}),
                {Redirect::to_file(2, "/dev/full")}, 3, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Options, Refusal,
    ::testing::Values(
        Failure{"LinesZero", {"--lines", "0", "{firmware}"}, {}, 1, "vboard: --lines must be at least 1"},
        Failure{"LinesWithAnExponent", {"--lines", "1e23", "{firmware}"}, {}, 1,
                "vboard: --lines must be a whole number, not \"1e23\""},
        Failure{"LinesBeyond64Bits", {"--lines", "18446744073709551616", "{firmware}"}, {}, 1,
                "vboard: --lines must be at most 18446744073709551615"},
        Failure{"TimeNaN", {"--time", "nan", "{firmware}"}, {}, 1, "vboard: --time must be a finite number, not \"nan\""},
        Failure{"TimeInfinite", {"--time", "inf", "{firmware}"}, {}, 1,
                "vboard: --time must be a finite number, not \"inf\""},
        Failure{"TimeBeyondTheClock", {"--time", "1e300", "{firmware}"}, {}, 1,
                "vboard: --time must be at most 10000000"},
        Failure{"TimeoutNaN", {"--expect-text", "1", "--timeout", "nan", "{firmware}"}, {}, 1,
                "vboard: --timeout must be a finite number, not \"nan\""},
        Failure{"TimeoutBeyondTheClock", {"--expect-text", "1", "--timeout", "2e7", "{firmware}"}, {}, 1,
                "vboard: --timeout must be at most 10000000"},
        Failure{"SerialOfNoKnownForm", {"--serial", "bogus", "{firmware}"}, {}, 1,
                "vboard: --serial \"bogus\": expected stdout | pty | file:PATH"},
        Failure{"SerialFileWithoutAPath", {"--serial", "file:", "{firmware}"}, {}, 1,
                "vboard: --serial \"file:\": expected stdout | pty | file:PATH"},
        Failure{"ItmOfNoKnownForm", {"--itm", "pty", "{firmware}"}, {}, 1,
                "vboard: --itm \"pty\": expected stdout | file:PATH"},
        Failure{"ItmFileWithoutAPath", {"--itm", "file:", "{firmware}"}, {}, 1,
                "vboard: --itm \"file:\": expected stdout | file:PATH"},
        Failure{"ItmOnTheSerialLinesStdout", {"--itm", "stdout", "{firmware}"}, {}, 1,
                "vboard: --itm stdout: standard output already carries UART0's line: give --serial file:PATH or "
                "--serial pty, or --itm file:PATH"},
        Failure{"GdbPortBeyond16Bits", {"--gdb", "70000", "{firmware}"}, {}, 1, "vboard: --gdb must be at most 65535"},
        Failure{"ImageIsADirectory", {"{dir}"}, {}, 2, "vboard: {dir}: Is a directory"},
        Failure{"ImageMissing", {"{dir}/none.elf"}, {}, 2, "vboard: {dir}/none.elf: No such file or directory"},
        Failure{"RxIsADirectory", {"--rx", "{dir}", "{firmware}"}, {}, 1, "vboard: --rx {dir}: Is a directory"},
        Failure{"RxMissing", {"--rx", "{dir}/none", "{firmware}"}, {}, 1,
                "vboard: --rx {dir}/none: No such file or directory"},
        Failure{"RxEndless", {"--rx", "/dev/zero", "{firmware}"}, {}, 1,
                "vboard: --rx /dev/zero: larger than 1 MiB, the limit"},
        Failure{"CountsEndless", {"--input", "counts:/dev/zero", "{firmware}"}, {}, 1,
                "vboard: --input \"counts:/dev/zero\": /dev/zero: larger than 16 MiB, the limit"},
        Failure{"CountsWithAHugeLine", {"--input", "counts:{dir}/long.txt", "{firmware}"}, {}, 1,
                "vboard: --input \"counts:{dir}/long.txt\": {dir}/long.txt:1: "
                "\"1111111111111111111111111111111111111111...\" is not a count 0..4095"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct JUnitCase {
  const char* name;
  std::vector<std::string> check;
  int exit_code;  // 3 when the check passed; a failed check keeps its own
};

std::ostream& operator<<(std::ostream& out, const JUnitCase& c) { return out << c.name; }

class JUnitOnAFullDisk : public ::testing::TestWithParam<JUnitCase> {};

TEST_P(JUnitOnAFullDisk, IsSaidInOneLineAfterTheVerdict) {
  TempDir dir;
  // The input makes the outcome certain: 1.65 V is count 2048, which the firmware sends as 4 *
  // 2048 / 5 = 1638.
  auto argv = with({VBOARD_EXECUTABLE, "--input", "const:1.65", "--serial", "file:/dev/null"}, GetParam().check);
  ChildProcess vboard(with(argv, {"--junit", "/dev/full", firmware}), dir.path(), "vboard");
  EXPECT_EQ(vboard.wait(30s), GetParam().exit_code) << vboard.err();
  const auto lines = messages(vboard.err());
  // The verdict comes first and the write error second; the ASSERT also guards the index below.
  ASSERT_EQ(lines.size(), 2u) << vboard.err();
  EXPECT_EQ(lines[1], "vboard: cannot write JUnit file /dev/full: No space left on device");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, JUnitOnAFullDisk,
    ::testing::Values(JUnitCase{"Passed", {"--expect-text", "1638"}, 3},
                      JUnitCase{"TimedOut", {"--expect-text", "9999", "--timeout", "0.05"}, 21}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Outputs, TheReportCountsOnlyTheBytesThatArrived) {
  TempDir dir;
  ChildProcess vboard({VBOARD_EXECUTABLE, "--no-realtime", "--lines", "3", "--serial", "file:/dev/full", "--report",
                       firmware},
                      dir.path(), "vboard");
  EXPECT_EQ(vboard.wait(30s), 3);
  // Three lines of 6 bytes went over the simulated wire, and the full device took none of them.
  EXPECT_NE(vboard.err().find("\"bytes\":18,\"bytes_delivered\":0,"), std::string::npos) << vboard.err();
  EXPECT_NE(vboard.err().find("\"exit_code\":3}"), std::string::npos) << vboard.err();
}

TEST(Outputs, AReaderThatGoesAwayIsANormalEndThatIsSaid) {
  TempDir dir;
  Pipe pipe;
  ChildProcess vboard({VBOARD_EXECUTABLE, "--no-realtime", firmware}, dir.path(), "vboard",
                      {Redirect::to_fd(1, pipe.write.get())});
  // The parent's copy of the write end has to go, or the read below would wait forever instead of
  // seeing the end of the stream if the child died early.
  pipe.write.reset();
  char line[6];
  ASSERT_EQ(::read(pipe.read.get(), line, sizeof line), 6);
  // Closing the last read end makes the child's next write fail. No line or time limit was given,
  // so this is what ends the run.
  pipe.read.reset();
  EXPECT_EQ(vboard.wait(30s), 0) << vboard.err();
  EXPECT_NE(vboard.err().find("vboard: the reader of stdout went away after "), std::string::npos) << vboard.err();
}

struct VcdReaderCase {
  const char* name;
  std::vector<std::string> run;
  // Compared as a prefix: "0.5" pins the time, and an empty string accepts any, for a failure
  // whose moment depends on how soon the reader leaves.
  const char* time;  // of the failure, as the message starts it
  std::size_t lines = 1;  // on stderr, the failure first
};

std::ostream& operator<<(std::ostream& out, const VcdReaderCase& c) { return out << c.name; }

class VcdReaderGoesAway : public ::testing::TestWithParam<VcdReaderCase> {};

// A VCD on a FIFO whose reader leaves after the header: the rest cannot be
// written, during the run or at its end, which is an error, not an abort.
TEST_P(VcdReaderGoesAway, IsAHostIoError) {
  TempDir dir;
  const auto fifo = dir / "vcd.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  posix::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto argv = with({VBOARD_EXECUTABLE}, GetParam().run);
  argv = with(argv, {"--serial", "file:/dev/null", "--vcd", fifo.string(), firmware});
  ChildProcess vboard(argv, dir.path(), "vboard");
  // The whole header first: the board writes it while it starts, and a
  // reader gone before its end would fail the start instead.
  std::string header;
  ASSERT_TRUE(eventually([&] {
    char bytes[4096];
    for (ssize_t n; (n = ::read(reader.get(), bytes, sizeof bytes)) > 0;) header.append(bytes, static_cast<std::size_t>(n));
    return header.find("$enddefinitions") != std::string::npos;
  })) << header.size() << " bytes of header";
  reader.reset();
  EXPECT_EQ(vboard.wait(30s), 3) << vboard.err();
  const auto lines = messages(vboard.err());
  ASSERT_EQ(lines.size(), GetParam().lines) << vboard.err();
  EXPECT_TRUE(lines[0].starts_with("vboard: fault: host I/O error: cannot write VCD file " + fifo.string() +
                                   ": Broken pipe, t=" + GetParam().time))
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VcdReaderGoesAway,
    ::testing::Values(
        // Half a second of real time: the reader is long gone when the run
        // ends, and the dump (40 KB) is still within one piece.
        VcdReaderCase{"AtTheEnd", {"--realtime", "--time", "0.5"}, "0.5"},
        // A check that passed at its timeout: the failure, then the verdict it makes.
        VcdReaderCase{"AfterAPassedCheck", {"--realtime", "--fail-text", "?", "--timeout", "0.5"}, "0.5", 2},
        // Far more than one piece of the dump: it fails on the way.
        VcdReaderCase{"DuringTheRun", {"--no-realtime", "--time", "1000"}, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The parameter is the number of the signal to send.
class StalledStdout : public ::testing::TestWithParam<int> {};

TEST_P(StalledStdout, EndsOnTheSignalWithTheReportAndTheVcdFinished) {
  TempDir dir;
  Pipe pipe;  // never read
  const auto vcd = dir / "run.vcd";
  ChildProcess vboard({VBOARD_EXECUTABLE, "--no-realtime", "--report", "--vcd", vcd.string(), firmware}, dir.path(),
                      "vboard", {Redirect::to_fd(1, pipe.write.get())});
  pipe.write.reset();
  // A Linux pipe holds 64 KiB by default, so with 60,000 bytes queued the child is blocked on its
  // output or about to be. A signal sent earlier would not test the stalled case.
  ASSERT_TRUE(eventually([&] { return pipe.queued() >= 60'000; })) << pipe.queued();
  vboard.signal(GetParam());
  // Must end well before the usual 30 s: the signal has to break the wait although nobody ever
  // drains the pipe. Exit code 0 means that a stop by signal counts as a normal end.
  EXPECT_EQ(vboard.wait(5s), 0) << vboard.err();
  EXPECT_NE(vboard.err().find("\"exit_code\":0}"), std::string::npos) << vboard.err();
  const auto dump = read_file(vcd);
  // The search starts before the final newline and so finds the one that ends the line before,
  // which leaves the last line with its own newline.
  const auto last = dump.substr(dump.rfind('\n', dump.size() - 2) + 1);
  // In a VCD a line starting with "#" is a time stamp. Finding a whole one at the end shows that
  // the dump was closed properly and not cut off in the middle of a line.
  EXPECT_TRUE(last.starts_with("#") && last.ends_with("\n")) << last;
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StalledStdout, ::testing::Values(SIGINT, SIGTERM));

struct ReaderWait {
  const char* name;
  std::vector<std::string> args;  // "{fifo}": a FIFO nobody reads
  std::vector<std::string> lines;  // on stderr
};

std::ostream& operator<<(std::ostream& out, const ReaderWait& c) { return out << c.name; }

// Whether the process has its own handler for `signal` (SigCgt in /proc).
bool catches(pid_t pid, int signal) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;
}

class SignalWhileWaitingForAReader : public ::testing::TestWithParam<std::tuple<ReaderWait, int>> {};

// An output on a FIFO that never gets a reader: the signal ends the wait and
// the run, normally, and a line says that the output was not written.
TEST_P(SignalWhileWaitingForAReader, EndsSayingTheOutputIsNotWritten) {
  const auto& [wait, signal] = GetParam();
  TempDir dir;
  const auto fifo = (dir / "out.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> argv = {VBOARD_EXECUTABLE, "--no-realtime"};
  for (auto arg : wait.args) {
    if (const auto at = arg.find("{fifo}"); at != std::string::npos) arg.replace(at, 6, fifo);
    argv.push_back(arg);
  }
  argv.push_back(firmware);
  ChildProcess vboard(argv, dir.path(), "vboard");
  // Once its handler is in, a signal ends the wait, whether or not the wait has
  // begun; the wait is said where there is a line for it, and otherwise soon under way.
  ASSERT_TRUE(eventually([&] { return catches(vboard.pid(), signal); }));
  if (wait.lines.size() > 1) {
    ASSERT_TRUE(vboard.err_contains("vboard: waiting for a reader of " + fifo)) << vboard.err();
  } else {
    std::this_thread::sleep_for(200ms);
  }
  vboard.signal(signal);
  EXPECT_EQ(vboard.wait(5s), 0) << vboard.err();
  std::vector<std::string> expected;
  for (auto line : wait.lines) expected.push_back("vboard: " + line.replace(line.find("{fifo}"), 6, fifo));
  EXPECT_EQ(messages(vboard.err()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SignalWhileWaitingForAReader,
    ::testing::Combine(
        ::testing::Values(
            ReaderWait{"Vcd", {"--serial", "file:/dev/null", "--vcd", "{fifo}"},
                       {"VCD file {fifo} not written: stopped while waiting for a reader"}},
            ReaderWait{"Trace", {"--serial", "file:/dev/null", "--trace", "{fifo}"},
                       {"trace file {fifo} not written: stopped while waiting for a reader"}},
            ReaderWait{"Coverage", {"--serial", "file:/dev/null", "--coverage", "{fifo}"},
                       {"waiting for a reader of {fifo}",
                        "coverage tracefile {fifo} not written: stopped while waiting for a reader"}},
            ReaderWait{"Serial", {"--serial", "file:{fifo}"},
                       {"waiting for a reader of {fifo}",
                        "serial output {fifo} not written: stopped while waiting for a reader"}},
            ReaderWait{"Uart", {"--serial", "file:/dev/null", "--uart", "2=file:{fifo}"},
                       {"waiting for a reader of {fifo}",
                        "UART2 serial output {fifo} not written: stopped while waiting for a reader"}},
            ReaderWait{"JUnit", {"--serial", "file:/dev/null", "--expect-text", "x", "--junit", "{fifo}"},
                       {"waiting for a reader of {fifo}",
                        "JUnit file {fifo} not written: stopped while waiting for a reader"}}),
        ::testing::Values(SIGINT, SIGTERM)),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param).name) + (std::get<1>(param_info.param) == SIGINT ? "Int" : "Term");
    });

struct SignalCase {
  const char* name;
  int signal;
  bool realtime;
};

std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }

class SignalInAScenarioWait : public ::testing::TestWithParam<SignalCase> {};

// A wait that resumes the sleep of a SysTick + WFI image after its first
// step was met there, with a timeout far beyond the test's.
TEST_P(SignalInAScenarioWait, EndsTheRunSayingSo) {
  TempDir dir;
  const auto scenario = dir / "s.yaml";
  write_file(scenario, "timeout: 100000s\nsteps:\n  - wait-serial: \"\\n\"\n  - wait-serial: \"x\"\n");
  const auto serial = dir / "serial.bin";
  std::vector<std::string> args{VBOARD_EXECUTABLE, "--serial", "file:" + serial.string(), "--scenario",
                                scenario.string()};
  if (GetParam().realtime) args.emplace_back("--realtime");
  args.push_back(std::string(ADCSTREAM_FIRMWARE_DIR) + "/tests/images/systick_wfi.elf");
  ChildProcess vboard(args, dir.path(), "vboard");
  // Two lines out ("1\n\r2\n\r"): the second wait is underway. A file takes
  // the bytes 64 KiB at a time, which a sanitized board takes about 30 s to
  // reach, so the wait may use most of the test's time limit.
  ASSERT_TRUE(eventually([&] { return read_file(serial).size() >= 6; }, 100s)) << vboard.err();
  vboard.signal(GetParam().signal);
  EXPECT_EQ(vboard.wait(10s), 20) << vboard.err();
  EXPECT_NE(vboard.err().find("interrupted at t="), std::string::npos) << vboard.err();
  EXPECT_NE(vboard.err().find("before the steps passed (step 2, wait-serial at "), std::string::npos) << vboard.err();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SignalInAScenarioWait,
                         ::testing::Values(SignalCase{"IntAsFastAsItGoes", SIGINT, false},
                                           SignalCase{"TermAtTheWallClock", SIGTERM, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vboard
