// adcmon as a process on a pseudo-terminal that the test makes: readings on
// stdout and in the CSV, exclusive use of the port, the exit codes, stopping,
// reconnecting and the plot.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/pty_pair.h"

namespace adcmon::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t line_count(const std::string& text) { return lines_of(text).size(); }

class AdcmonOnPty : public ::testing::Test {
 protected:
  // Returns once adcmon has the port open and raw.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& device,
                                      const std::string& name = "adcmon") {
    args.insert(args.begin(), ADCMON_PATH);
    args.push_back(device);
    auto child = std::make_unique<ChildProcess>(args, dir_.path(), name);
    EXPECT_TRUE(child->err_contains("reading " + device)) << child->err();
    return child;
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) { return start(std::move(args), pty_.path()); }

  TempDir dir_;
  PtyPair pty_;
};

TEST_F(AdcmonOnPty, ReadingsArriveOnStdoutAndInTheCsv) {
  auto adcmon = start({"--count", "4", "--raw", "--csv", (dir_ / "r.csv").string()});
  pty_.write("34\n\r1\n\r2x\n\r22\n\r\n\r333\n\r4444\n\r55555\n\r");
  ASSERT_EQ(adcmon->wait(), 0) << adcmon->err();
  EXPECT_EQ(adcmon->out(), "1\n22\n333\n4444\n");
  EXPECT_NE(adcmon->err().find("adcmon: 4 readings, 2 bad lines, "), std::string::npos) << adcmon->err();

  const auto rows = lines_of(read_file(dir_ / "r.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "time,seq,value,volts");
  const std::vector<std::string> tails = {",1,1,0.0010", ",2,22,0.0222", ",3,333,0.3354", ",4,4444,4.4766"};
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (std::size_t i = 0; i < tails.size(); ++i) {
    const auto& row = rows[i + 1];
    const auto comma = row.find(',');
    EXPECT_TRUE(std::regex_match(row.substr(0, comma), time)) << row;
    EXPECT_EQ(row.substr(comma), tails[i]);
    if (i > 0) {
      EXPECT_LT(rows[i].substr(0, comma), row.substr(0, comma)) << "times must increase";
    }
  }
}

TEST_F(AdcmonOnPty, SecondMonitorOnTheSamePortIsRefused) {
  auto first = start({"--quiet"});
  ChildProcess second({ADCMON_PATH, pty_.path()}, dir_.path(), "second");
  EXPECT_EQ(second.wait(), 5);
  EXPECT_EQ(second.err(), "adcmon: " + pty_.path() + " is in use by another program\n");

  // The first goes on undisturbed.
  pty_.write("\n\r5\n\r");
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

class StopsOnSignal : public AdcmonOnPty, public ::testing::WithParamInterface<int> {};

TEST_P(StopsOnSignal, WithExitZeroAndASummary) {
  auto adcmon = start({"--raw"});
  pty_.write("x\n\r7\n\r8?\n\r9\n\r");
  ASSERT_TRUE(eventually([&] { return line_count(adcmon->out()) == 2; })) << adcmon->out();
  adcmon->signal(GetParam());
  ASSERT_EQ(adcmon->wait(), 0) << adcmon->err();
  EXPECT_EQ(adcmon->out(), "7\n9\n");
  EXPECT_NE(adcmon->err().find("adcmon: 2 readings, 1 bad lines, "), std::string::npos) << adcmon->err();
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StopsOnSignal, ::testing::Values(SIGINT, SIGTERM));

TEST_F(AdcmonOnPty, StopsAfterItsDuration) {
  auto adcmon = start({"--duration", "0.3", "--quiet"});
  EXPECT_EQ(adcmon->wait(), 0);
  EXPECT_NE(adcmon->err().find("adcmon: 0 readings, 0 bad lines, "), std::string::npos) << adcmon->err();
}

struct RateCase {
  const char* name;
  std::vector<std::string> bursts;  // written a pause apart
  std::chrono::milliseconds pause;
  std::string summary;  // a regex
};

std::ostream& operator<<(std::ostream& out, const RateCase& c) { return out << c.name; }

class SummarysRate : public AdcmonOnPty, public ::testing::WithParamInterface<RateCase> {};

// A backlog read at once spans next to no time: a rate over it would be noise.
TEST_P(SummarysRate, IsGivenOnlyOverASecondOrMore) {
  std::size_t count = 0;
  for (const auto& burst : GetParam().bursts) count += static_cast<std::size_t>(std::count(burst.begin(), burst.end(), '\n'));
  // At 4 Mbaud a backlog's readings are spread over microseconds, however late it is read.
  auto adcmon = start({"--baud", "4000000", "--quiet", "--count", std::to_string(count)});
  pty_.write("\n\r");
  for (std::size_t i = 0; i < GetParam().bursts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(GetParam().pause);
    pty_.write(GetParam().bursts[i]);
  }
  ASSERT_EQ(adcmon->wait(), 0) << adcmon->err();
  EXPECT_TRUE(std::regex_search(adcmon->err(), std::regex(GetParam().summary))) << adcmon->err();
}

std::string ones(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "1\n\r";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Spans, SummarysRate,
    ::testing::Values(RateCase{"Backlog", {ones(1000)}, 0ms,
                               R"(\nadcmon: 1000 readings, 0 bad lines, over 0\.\d\d s, too short for a rate\n$)"},
                      RateCase{"OverASecond", {ones(2), ones(1)}, 1200ms,
                               R"(\nadcmon: 3 readings, 0 bad lines, \d\.\d lines/s over [1-9]\.\d\d s\n$)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// On a terminal of 40 columns the summary is broken between its figures
// (the width tables in views_test); into a file, as above, it is one line.
TEST_F(AdcmonOnPty, SummaryOnANarrowTerminalIsBrokenToItsWidth) {
  PtyPair terminal;
  const winsize size{24, 40, 0, 0};
  ASSERT_EQ(::ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
  std::string seen;
  // What adcmon has written to the terminal, until `end` (or a second without a byte).
  const auto read_until = [&](const std::string& end) {
    pollfd ready{terminal.master(), POLLIN, 0};
    while (seen.find(end) == std::string::npos && ::poll(&ready, 1, 1000) == 1) {
      char buffer[512];
      const ssize_t n = ::read(terminal.master(), buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(end) != std::string::npos;
  };
  ChildProcess adcmon({ADCMON_PATH, "--quiet", "--count", "3", pty_.path()}, dir_.path(), "adcmon",
                      {Redirect::to_file(2, terminal.path())});
  ASSERT_TRUE(read_until("reading " + pty_.path())) << seen;
  pty_.write("\n\r1\n\r2\n\r3\n\r");
  ASSERT_EQ(adcmon.wait(), 0) << seen;
  read_until("a rate\n");
  EXPECT_TRUE(std::regex_search(
      seen, std::regex(R"(\nadcmon: 3 readings, 0 bad lines,\n {8}over 0\.\d\d s,\n {8}too short for a rate\n$)")))
      << seen;
}

TEST_F(AdcmonOnPty, DeviceThatGoesAwayIsAnIoErrorWithoutReconnect) {
  auto adcmon = start({"--raw"});
  pty_.write("\n\r1\n\r");
  ASSERT_TRUE(eventually([&] { return line_count(adcmon->out()) == 1; }));
  pty_.hang_up();
  EXPECT_EQ(adcmon->wait(), 6);
  EXPECT_NE(adcmon->err().find(" went away "), std::string::npos) << adcmon->err();
  EXPECT_NE(adcmon->err().find("adcmon: 1 readings, "), std::string::npos) << adcmon->err();
}

// A symlink stands for the stable name a board keeps across replugs
// (/dev/serial/by-id/...), while the pty behind it is replaced.
TEST_F(AdcmonOnPty, ReconnectWaitsForTheDeviceAndGoesOn) {
  const auto link = dir_ / "board";
  const auto point_link_at = [&](const std::filesystem::path& target) {
    const auto staged = dir_ / "board.new";
    std::filesystem::create_symlink(target, staged);
    std::filesystem::rename(staged, link);
  };
  point_link_at(pty_.path());
  auto adcmon = start({"--reconnect", "--count", "4", "--raw"}, link.string());
  pty_.write("\n\r1\n\r2\n\r");
  ASSERT_TRUE(eventually([&] { return line_count(adcmon->out()) == 2; }));
  // Unplugged: the name goes first, so that adcmon cannot reopen the old pty
  // number once another program has been given it.
  point_link_at(dir_ / "nothing");
  pty_.hang_up();
  ASSERT_TRUE(adcmon->err_contains("went away"));

  PtyPair replugged;
  point_link_at(replugged.path());
  ASSERT_TRUE(adcmon->err_contains("reading " + link.string() + " again after")) << adcmon->err();
  replugged.write("4\n\r3\n\r4\n\r");  // the first line after a gap is never trusted
  ASSERT_EQ(adcmon->wait(), 0) << adcmon->err();
  EXPECT_EQ(adcmon->out(), "1\n2\n3\n4\n");
  EXPECT_NE(adcmon->err().find("adcmon: 4 readings, 0 bad lines, "), std::string::npos) << adcmon->err();
  EXPECT_NE(adcmon->err().find(", 1 gap\n"), std::string::npos) << adcmon->err();
}

TEST_F(AdcmonOnPty, CsvThatCannotBeCreatedIsAnOutputError) {
  const auto csv = dir_ / "no" / "such.csv";
  ChildProcess adcmon({ADCMON_PATH, "--csv", csv.string(), pty_.path()}, dir_.path(), "adcmon");
  EXPECT_EQ(adcmon.wait(), 7);
  EXPECT_NE(adcmon.err().find("cannot create " + csv.string()), std::string::npos) << adcmon.err();
}

struct PlotCase {
  const char* extension;
  std::string signature;
};

std::ostream& operator<<(std::ostream& out, const PlotCase& c) { return out << c.extension; }

class WritesAPlot : public AdcmonOnPty, public ::testing::WithParamInterface<PlotCase> {};

TEST_P(WritesAPlot, OfReasonableSize) {
  const auto plot = dir_ / (std::string("signal.") + GetParam().extension);
  auto adcmon = start({"--count", "300", "--quiet", "--plot", plot.string()});
  std::string lines = "\n\r";
  for (int i = 0; i < 310; ++i) lines += std::to_string(1638 + (i % 100) * 16) + "\n\r";
  pty_.write(lines);
  ASSERT_EQ(adcmon->wait(), 0) << adcmon->err();
  const std::string image = read_file(plot);
  EXPECT_EQ(image.substr(0, GetParam().signature.size()), GetParam().signature);
  EXPECT_GT(image.size(), 5'000u);
  EXPECT_LT(image.size(), 2'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Formats, WritesAPlot,
                         ::testing::Values(PlotCase{"png", "\x89PNG\r\n\x1a\n"}, PlotCase{"svg", "<?xml"}),
                         [](const auto& param_info) { return std::string(param_info.param.extension); });

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" is the test's directory
  int exit_code;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

class ExitCodes : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExitCodes, NameTheProblem) {
  TempDir dir;
  const auto file = dir / "file";
  write_file(file, "12\n\r");
  std::vector<std::string> args = {ADCMON_PATH};
  for (auto arg : GetParam().args) {
    if (const auto at = arg.find("{dir}"); at != std::string::npos) arg.replace(at, 5, dir.path().string());
    args.push_back(arg);
  }
  if (GetParam().exit_code == 3) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
    ::chmod(file.c_str(), 0);
  }
  ChildProcess adcmon(args, dir.path(), "adcmon");
  EXPECT_EQ(adcmon.wait(), GetParam().exit_code);
  EXPECT_NE(adcmon.err().find(GetParam().message), std::string::npos) << adcmon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ExitCodes,
    ::testing::Values(
        ErrorCase{"NoDevice", {}, 1, "DEVICE is required"},
        ErrorCase{"PlotNeitherPngNorSvg", {"--plot", "x.jpg", "{dir}/file"}, 1, ".png or .svg"},
        ErrorCase{"NonstandardBaud", {"--baud", "9601", "{dir}/file"}, 1, "not a standard baud rate"},
        ErrorCase{"NoSuchDevice", {"{dir}/ttyACM9"}, 2, "ttyACM9: no such device"},
        ErrorCase{"PermissionDenied", {"{dir}/file"}, 3, "sudo usermod -aG dialout $USER"},
        ErrorCase{"RegularFileIsNotATerminal", {"{dir}/file"}, 4, "file is not a terminal"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace adcmon::testing
