// The firmware image on the virtual board in real time, watched by adcmon on
// the pty the board makes: every reading arrives, in order, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace adcmon::testing {
namespace {

// Counts that are multiples of 5 scale to distinct values (4 count / 5), so
// that each reading can be found in what the board was given.
std::vector<unsigned> distinct_counts(std::size_t n) {
  std::vector<unsigned> counts;
  for (std::size_t i = 0; i < n; ++i) counts.push_back(static_cast<unsigned>((i * 37) % 819) * 5);
  return counts;
}

TEST(EndToEnd, AdcmonSeesEveryReadingOfTheFirmwareOnTheVirtualBoard) {
  constexpr std::size_t wanted = 300;
  TempDir dir;
  const auto counts = distinct_counts(2 * wanted);
  std::string counts_text;
  for (const unsigned count : counts) counts_text += std::to_string(count) + "\n";
  write_file(dir / "counts.txt", counts_text);

  ChildProcess vboard({VBOARD_PATH, "--serial", "pty", "--input", "counts:" + (dir / "counts.txt").string(),
                       FIRMWARE_ELF},
                      dir.path(), "vboard");
  const std::string announce = "vboard: serial on ";
  ASSERT_TRUE(eventually([&] {
    const auto err = vboard.err();
    const auto at = err.find(announce);
    return at != std::string::npos && err.find('\n', at) != std::string::npos;
  })) << vboard.err();
  const auto err = vboard.err();
  const auto from = err.find(announce) + announce.size();
  const std::string pty = err.substr(from, err.find('\n', from) - from);

  const std::string csv = (dir / "readings.csv").string();
  ChildProcess adcmon({ADCMON_PATH, "--count", std::to_string(wanted), "--quiet", "--csv", csv, "--plot", PLOT_PATH, pty},
                      dir.path(), "adcmon");
  ASSERT_TRUE(adcmon.err_contains("reading " + pty)) << adcmon.err();
  ChildProcess second({ADCMON_PATH, pty}, dir.path(), "second");
  EXPECT_EQ(second.wait(), 5) << second.err();
  EXPECT_EQ(second.err(), "adcmon: " + pty + " is in use by another program\n");

  ASSERT_EQ(adcmon.wait(), 0) << adcmon.err();
  std::cout << adcmon.err() << "plot: " << PLOT_PATH << "\n";
  EXPECT_NE(adcmon.err().find("adcmon: " + std::to_string(wanted) + " readings, 0 bad lines, "), std::string::npos);
  vboard.signal(SIGTERM);
  vboard.wait();

  std::istringstream rows(read_file(csv));
  std::string row;
  std::getline(rows, row);
  EXPECT_EQ(row, "time,seq,value,volts");
  std::vector<unsigned> values;
  std::string previous_time;
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string time, seq, value;
    std::getline(fields, time, ',');
    std::getline(fields, seq, ',');
    std::getline(fields, value, ',');
    EXPECT_EQ(seq, std::to_string(values.size() + 1));
    EXPECT_LT(previous_time, time) << "times must increase: " << row;
    previous_time = time;
    values.push_back(static_cast<unsigned>(std::stoul(value)));
  }
  ASSERT_EQ(values.size(), wanted);

  std::vector<unsigned> sent;
  for (const unsigned count : counts) sent.push_back(4 * count / 5);
  const auto first = std::find(sent.begin(), sent.end(), values.front());
  ASSERT_NE(first, sent.end()) << values.front() << " was never sent";
  ASSERT_LE(static_cast<std::size_t>(sent.end() - first), sent.size());
  ASSERT_GE(static_cast<std::size_t>(sent.end() - first), wanted);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), first)) << "readings lost, repeated or out of order";
}

}  // namespace
}  // namespace adcmon::testing
