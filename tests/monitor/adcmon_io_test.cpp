// adcmon when its outputs stall or are missing, under a flood of readings,
// and with bad options: Ctrl-C and SIGTERM end it within seconds whatever it
// waits on, output arrives as it is parsed, and every refusal is one line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/pty_pair.h"
#include "unique_fd.h"

namespace adcmon::testing {
namespace {

// Readings written to the pty as fast as it takes them, until destroyed: by
// a child process in blocking writes, so that the line never runs dry.
class Flood {
 public:
  explicit Flood(int master) {
    std::string lines;
    // The shortest lines: the most work for the monitor per byte, so that it
    // cannot keep up and always finds more to read.
    for (int i = 0; i < 20'000; ++i) lines += "1\n\r";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
      for (std::size_t offset = 0;;) {  // only async-signal-safe calls after fork
        const ssize_t n = ::write(master, lines.data() + offset, lines.size() - offset);
        if (n < 0 && errno != EINTR) ::_exit(0);
        if (n > 0) offset = (offset + static_cast<std::size_t>(n)) % lines.size();
      }
    }
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~Flood() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  pid_t pid_ = -1;
};

class Adcmon : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::vector<Redirect>& streams = {}) {
    args.insert(args.begin(), ADCMON_PATH);
    args.push_back(pty_.path());
    auto child = std::make_unique<ChildProcess>(args, dir_.path(), "adcmon", streams);
    EXPECT_TRUE(child->err_contains("reading " + pty_.path())) << child->err();
    return child;
  }

  TempDir dir_;
  PtyPair pty_;
};

class StalledStdout : public Adcmon, public ::testing::WithParamInterface<int> {};

TEST_P(StalledStdout, EndsOnTheSignalWithASummary) {
  Pipe pipe;  // never read
  auto adcmon = start({"--raw"}, {Redirect::to_fd(1, pipe.write.get())});
  pipe.write.reset();
  Flood flood(pty_.master());
  // Filling up: each read of the port is written as one piece of a few KiB,
  // which takes a page of the pipe's 16 to itself.
  ASSERT_TRUE(eventually([&] { return pipe.queued() >= 32'768; })) << pipe.queued();
  adcmon->signal(GetParam());
  EXPECT_EQ(adcmon->wait(5s), 0) << adcmon->err();
  EXPECT_NE(adcmon->err().find(" readings, "), std::string::npos) << adcmon->err();
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StalledStdout, ::testing::Values(SIGINT, SIGTERM));

TEST_F(Adcmon, CsvFifoWithoutAReaderWaitsOnlyUntilTheSignal) {
  const auto fifo = dir_ / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto adcmon = start({"--quiet", "--csv", fifo.string()});
  ASSERT_TRUE(adcmon->err_contains("adcmon: waiting for a reader of " + fifo.string())) << adcmon->err();
  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(5s), 0) << adcmon->err();
  EXPECT_NE(adcmon->err().find("adcmon: 0 readings, "), std::string::npos) << adcmon->err();
}

// A reader that holds the FIFO open and takes nothing: once its 64 KiB are
// full, rows wait in adcmon. Ctrl-C then ends the run at once, and whatever
// was not written is said, not counted as a reading.
TEST_F(Adcmon, CtrlCWhileTheCsvIsBlockedSaysWhatWasDropped) {
  const auto fifo = dir_ / "rows.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  posix::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  auto adcmon = start({"--quiet", "--csv", fifo.string()});
  const auto queued = [&] {
    int bytes = 0;
    ::ioctl(reader.get(), FIONREAD, &bytes);
    return bytes;
  };
  {
    Flood flood(pty_.master());
    ASSERT_TRUE(eventually([&] { return queued() >= 60'000; })) << queued();
    // Until adcmon waits on the full FIFO with rows of its own.
    std::this_thread::sleep_for(200ms);
    adcmon->signal(SIGINT);
    EXPECT_EQ(adcmon->wait(5s), 7) << adcmon->err();
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "only whole rows";
  const auto rows = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) - 1;  // the header

  const auto err = adcmon->err();
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(
      err, dropped,
      std::regex("adcmon: " + fifo.string() + R"( was not taking rows at the stop: (\d+) rows dropped \(seq (\d+) to (\d+)\)\n)")))
      << err;
  EXPECT_GT(std::stoull(dropped[1]), 0u);
  EXPECT_EQ(std::stoull(dropped[2]), rows + 1);
  EXPECT_EQ(std::stoull(dropped[3]), rows + std::stoull(dropped[1]));
  EXPECT_NE(err.find("adcmon: " + std::to_string(rows) + " readings, "), std::string::npos)
      << "the summary counts the rows written; " << rows << " were:\n" << err;
}

struct FloodCase {
  const char* name;
  std::vector<std::string> args;  // "{out}": where the readings go
  bool csv;
};

std::ostream& operator<<(std::ostream& out, const FloodCase& c) { return out << c.name; }

class UnderAFlood : public Adcmon, public ::testing::WithParamInterface<FloodCase> {};

// Output is written as the input is parsed, not once the flood pauses, and
// Ctrl-C is seen between reads; what was written ends with a whole line.
TEST_P(UnderAFlood, OutputArrivesAndCtrlCEndsIt) {
  const auto out = dir_ / "readings";
  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(arg == "{out}" ? out.string() : arg);
  auto adcmon = start(args, {Redirect::to_file(1, GetParam().csv ? "/dev/null" : out.string())});
  {
    Flood flood(pty_.master());
    // The CSV is created just after the port is opened.
    ASSERT_TRUE(eventually([&] { return read_file(out).size() > 1'000'000; }, 10s)) << read_file(out).size();
    adcmon->signal(SIGINT);
    EXPECT_EQ(adcmon->wait(5s), 0) << adcmon->err();
  }
  const auto text = read_file(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(GetParam().csv ? last.ends_with(",1,0.0010\n") : last == "1\n") << last;
}

INSTANTIATE_TEST_SUITE_P(Modes, UnderAFlood,
                         ::testing::Values(FloodCase{"Raw", {"--raw"}, false},
                                           FloodCase{"Csv", {"--quiet", "--csv", "{out}"}, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // "{dir}": the test's directory; the device is the pty
  std::vector<Redirect> streams;
  int exit_code;
  std::string message;  // all of stderr
};

std::ostream& operator<<(std::ostream& out, const Refusal& c) { return out << c.name; }

class Refuses : public Adcmon, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refuses, InOneLineWithItsExitCode) {
  const auto expand = [&](std::string text) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, dir_.path().string());
    }
    return text;
  };
  std::vector<std::string> args = {ADCMON_PATH};
  for (const auto& arg : GetParam().args) args.push_back(expand(arg));
  args.push_back(pty_.path());
  ChildProcess adcmon(args, dir_.path(), "adcmon", GetParam().streams);
  EXPECT_EQ(adcmon.wait(10s), GetParam().exit_code) << adcmon.err();
  EXPECT_EQ(adcmon.err(), expand(GetParam().message) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, Refuses,
    ::testing::Values(
        Refusal{"CountZero", {"--count", "0"}, {}, 1, "adcmon: --count must be at least 1"},
        Refusal{"CountWithAnExponent", {"--count", "1e23"}, {}, 1, "adcmon: --count must be a whole number, not \"1e23\""},
        Refusal{"DurationNaN", {"--duration", "nan"}, {}, 1, "adcmon: --duration must be a finite number, not \"nan\""},
        // A deadline the clock cannot hold would end the run at once.
        Refusal{"DurationBeyondTheClock", {"--duration", "1e10"}, {}, 1, "adcmon: --duration must be at most 1000000000"},
        Refusal{"VrefNaN", {"--vref", "nan"}, {}, 1, "adcmon: --vref must be a finite number, not \"nan\""},
        Refusal{"VrefInfinite", {"--vref", "-inf"}, {}, 1, "adcmon: --vref must be a finite number, not \"-inf\""},
        Refusal{"PlotInAMissingDirectory", {"--plot", "{dir}/no/plot.png"}, {}, 7,
                "adcmon: cannot create {dir}/no/plot.png: No such file or directory"},
        Refusal{"StdoutClosed", {}, {Redirect::closed(1)}, 7,
                "adcmon: standard output is closed: give --quiet to run without it"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace adcmon::testing
