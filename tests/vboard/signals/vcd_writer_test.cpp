#include "vcd_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace vboard {
namespace {

constexpr Ticks clock = piosc_period;  // one clock of the 16 MHz system clock
constexpr Ticks us = ticks_per_second / 1'000'000;
constexpr double bit_ticks = 16 * 104.265625 * clock;  // IBRD 104, FBRD 17 on the 16 MHz clock
constexpr double ten_us_bit = 10.0 * us;

struct Change {
  std::uint64_t time_us;
  std::string signal;
  std::uint32_t value;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << c.signal << '=' << c.value << '@' << c.time_us;
}

struct Dump {
  std::string timescale;
  std::map<std::string, std::string> widths;  // by wire name
  std::vector<Change> changes;                // the initial values at 0 first
  std::uint64_t end_us = 0;                   // the last time stamp
  std::vector<std::string> raw;               // the value changes after #0, as written
};

// Just enough VCD for what the writer emits; fails the test on anything else.
// The wires adc_count[k] are read back as one signal adc_count, changed once
// per time stamp.
Dump parse(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  Dump dump;
  std::map<std::string, std::string> names;  // by identifier code
  std::uint32_t count = 0;
  bool body = false, stamped = false, count_changed = false;
  const auto end_of_stamp = [&] {
    if (count_changed) dump.changes.push_back({dump.end_us, "adc_count", count});
    count_changed = false;
  };
  const auto change = [&](const std::string& name, std::uint32_t value) {
    if (name.starts_with("adc_count[")) {
      const unsigned bit = std::stoul(name.substr(10));
      count = (count & ~(1u << bit)) | (value << bit);
      count_changed = true;
    } else {
      dump.changes.push_back({dump.end_us, name, value});
    }
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (!body) {
      if (t == "$timescale") dump.timescale = tokens.at(++i);
      if (t == "$var") {
        names[tokens.at(i + 3)] = tokens.at(i + 4);
        dump.widths[tokens.at(i + 4)] = tokens.at(i + 2);
        i += 5;
      }
      if (t == "$enddefinitions") body = true;
      continue;
    }
    if (t == "$dumpvars") continue;
    if (t == "$end") {  // of $dumpvars
      end_of_stamp();
      continue;
    }
    if (dump.end_us > 0 && t.front() != '#') dump.raw.push_back(t.front() == 'b' ? t + ' ' + tokens.at(i + 1) : t);
    if (t.front() == '#') {
      end_of_stamp();
      const auto time = std::stoull(t.substr(1));
      EXPECT_TRUE(!stamped || time > dump.end_us) << "time stamp " << time << " after " << dump.end_us;
      dump.end_us = time;
      stamped = true;
    } else if (t.front() == 'b') {
      EXPECT_EQ(names.at(tokens.at(i + 1)), "adc_count");
      count = static_cast<std::uint32_t>(std::stoul(t.substr(1), nullptr, 2));
      count_changed = true;
      ++i;
    } else {
      EXPECT_TRUE(t.size() == 2 && (t[0] == '0' || t[0] == '1')) << "unexpected token " << t;
      change(names.at(t.substr(1)), static_cast<std::uint32_t>(t[0] - '0'));
    }
  }
  end_of_stamp();
  EXPECT_TRUE(body) << "no $enddefinitions";
  return dump;
}

std::vector<Change> of(const Dump& dump, const std::string& signal) {
  std::vector<Change> picked;
  for (const auto& c : dump.changes) {
    if (c.signal == signal) picked.push_back(c);
  }
  return picked;
}

class VcdWriterTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path file = dir.file("board.vcd");
};

// For what depends on how the count is written.
class VcdLayoutTest : public testing::TestWithParam<VcdWriter::CountSignal> {
 protected:
  ScratchDir dir;
  std::filesystem::path file = dir.file("board.vcd");
};

INSTANTIATE_TEST_SUITE_P(Layouts, VcdLayoutTest,
                         testing::Values(VcdWriter::CountSignal::bits, VcdWriter::CountSignal::vector),
                         [](const auto& info) {
                           return info.param == VcdWriter::CountSignal::bits ? "bits" : "vector";
                         });

TEST_P(VcdLayoutTest, DeclaresTheSignalsAndTheirIdleLevels) {
  VcdWriter(file, GetParam()).finish(0);
  const Dump dump = parse(file);
  EXPECT_EQ(dump.timescale, "1us");
  std::map<std::string, std::string> widths{{"U0Tx", "1"}, {"PF1", "1"}};
  if (GetParam() == VcdWriter::CountSignal::vector) {
    widths["adc_count"] = "12";
  } else {
    for (int bit = 0; bit < 12; ++bit) widths["adc_count[" + std::to_string(bit) + "]"] = "1";
  }
  EXPECT_EQ(dump.widths, widths);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", 1}, {0, "PF1", 0}, {0, "adc_count", 0}}));
}

TEST_F(VcdWriterTest, DrawsAFrameFromItsStartWithoutAccumulatingRounding) {
  {
    VcdWriter vcd(file);
    vcd.uart_frame(1600 * clock, '5', bit_ticks, 8, 1);  // 0x35: 1,0,1,0,1,1,0,0 from bit 0
    vcd.finish(static_cast<Ticks>(1600 * clock + 10 * bit_ticks));
  }
  const Dump dump = parse(file);
  // Bit k begins at 100 + k * 104.265625 us.
  EXPECT_EQ(of(dump, "U0Tx"), (std::vector<Change>{{0, "U0Tx", 1},
                                                   {100, "U0Tx", 0},   // start bit
                                                   {204, "U0Tx", 1},   // 204.27
                                                   {309, "U0Tx", 0},   // 308.53
                                                   {413, "U0Tx", 1},   // 412.80
                                                   {517, "U0Tx", 0},   // 517.06
                                                   {621, "U0Tx", 1},   // 621.33, bit 5 stays high
                                                   {830, "U0Tx", 0},   // 829.86, bit 7 stays low
                                                   {1038, "U0Tx", 1}}));  // 1038.39, stop bit
  EXPECT_EQ(dump.end_us, 1143u);
}

TEST_F(VcdWriterTest, FramesWithOtherShapes) {
  {
    VcdWriter vcd(file);
    vcd.uart_frame(0, 0x15, ten_us_bit, 5, 2);  // 10 us bits: 1,0,1,0,1 then two stop bits
    vcd.finish(80 * us);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(of(dump, "U0Tx"), (std::vector<Change>{{0, "U0Tx", 1},
                                                   {0, "U0Tx", 0},  // the start bit from the first instant
                                                   {10, "U0Tx", 1},
                                                   {20, "U0Tx", 0},
                                                   {30, "U0Tx", 1},
                                                   {40, "U0Tx", 0},
                                                   {50, "U0Tx", 1}}));
  EXPECT_EQ(dump.end_us, 80u);
}

TEST_P(VcdLayoutTest, EventsInsideAFrameLandInTimeOrder) {
  {
    VcdWriter vcd(file, GetParam());
    vcd.uart_frame(1600 * clock, 0x00, bit_ticks, 8, 1);  // low from 100 us to 1038 us
    vcd.pf1(300 * us, true);
    vcd.adc_count(500 * us, 1234);
    vcd.uart_frame((1600 + 16682) * clock, 0xFF, bit_ticks, 8, 1);  // back to back: 1142.6 us
    vcd.pf1(1150 * us, false);
    vcd.finish(2500 * us);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", 1},
                                               {0, "PF1", 0},
                                               {0, "adc_count", 0},
                                               {100, "U0Tx", 0},
                                               {300, "PF1", 1},
                                               {500, "adc_count", 1234},
                                               {1038, "U0Tx", 1},
                                               {1143, "U0Tx", 0},
                                               {1150, "PF1", 0},
                                               {1247, "U0Tx", 1}}));
  EXPECT_EQ(dump.end_us, 2500u);
}

TEST_P(VcdLayoutTest, WritesOnlyChanges) {
  {
    VcdWriter vcd(file, GetParam());
    vcd.pf1(10 * clock, false);      // already low
    vcd.adc_count(16 * clock, 0);    // already 0
    vcd.adc_count(32 * clock, 7);
    vcd.adc_count(48 * clock, 7);
    vcd.pf1(64 * clock, true);
    vcd.pf1(65 * clock, false);      // back within the same microsecond: nothing to show
    vcd.adc_count(80 * clock, 4095);
    vcd.finish(96 * clock);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", 1},
                                               {0, "PF1", 0},
                                               {0, "adc_count", 0},
                                               {2, "adc_count", 7},
                                               {5, "adc_count", 4095}}));
  EXPECT_EQ(dump.end_us, 6u);
  if (GetParam() == VcdWriter::CountSignal::bits) {
    // Only the bits that change: 7 sets bits 0..2, 4095 the other nine.
    EXPECT_EQ(dump.raw, (std::vector<std::string>{"1C", "1B", "1A", "1L", "1K", "1J", "1I", "1H", "1G", "1F", "1E", "1D"}));
  } else {
    EXPECT_EQ(dump.raw, (std::vector<std::string>{"b111 A", "b111111111111 A"}));
  }
}

TEST_F(VcdWriterTest, CutsAFrameShortWhenTheNextStartsEarly) {
  {
    VcdWriter vcd(file);
    vcd.uart_frame(0, 0x00, ten_us_bit, 8, 1);  // low until 90 us
    vcd.uart_frame(35 * us, 0xFF, ten_us_bit, 8, 1);
    vcd.finish(200 * us);
  }
  EXPECT_EQ(of(parse(file), "U0Tx"),
            (std::vector<Change>{{0, "U0Tx", 1}, {0, "U0Tx", 0}, {45, "U0Tx", 1}}));
}

TEST_F(VcdWriterTest, RejectsMisuse) {
  VcdWriter vcd(file);
  EXPECT_THROW(vcd.uart_frame(0, 0, 0.0, 8, 1), std::invalid_argument);
  EXPECT_THROW(vcd.uart_frame(0, 0, ten_us_bit, 9, 1), std::invalid_argument);
  EXPECT_THROW(vcd.uart_frame(0, 0, ten_us_bit, 8, 3), std::invalid_argument);
  vcd.pf1(1600 * clock, true);
  EXPECT_THROW(vcd.adc_count(800 * clock, 1), std::invalid_argument);
}

TEST_F(VcdWriterTest, NamesAFileItCannotCreate) {
  const auto path = dir.file("no/such/dir/board.vcd");
  try {
    VcdWriter vcd(path);
    FAIL() << "created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

TEST_F(VcdWriterTest, FinishCutsTheFrameInFlight) {
  {
    VcdWriter vcd(file);
    vcd.uart_frame(0, 0x0F, ten_us_bit, 8, 1);  // high from 10 us, low from 50 us, stop bit at 90 us
    vcd.finish(52 * us);
    vcd.pf1(60 * us, true);  // after the end: ignored
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", 1},
                                               {0, "PF1", 0},
                                               {0, "adc_count", 0},
                                               {0, "U0Tx", 0},
                                               {10, "U0Tx", 1},
                                               {50, "U0Tx", 0}}));
  EXPECT_EQ(dump.end_us, 52u);
}

TEST_F(VcdWriterTest, FinishesWhenDestroyed) {
  {
    VcdWriter vcd(file);
    vcd.uart_frame(0, 0x00, ten_us_bit, 8, 1);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(of(dump, "U0Tx").back(), (Change{90, "U0Tx", 1}));
  EXPECT_EQ(dump.end_us, 100u);
}

// Runs a shell command; its standard output, and its wait status in `status`.
std::string run(const std::string& command, int& status) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  status = pclose(pipe.release());
  return out;
}

TEST_F(VcdWriterTest, SigrokDecodesTheLineBackToTheBytes) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not on PATH";
  const std::string sent = "1234\n\r0\n\r";
  {
    VcdWriter vcd(file);
    double start = 16000.0 * clock;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      vcd.uart_frame(static_cast<Ticks>(start), static_cast<std::uint8_t>(sent[i]), bit_ticks, 8, 1);
      vcd.adc_count(static_cast<Ticks>(start + 3.5 * bit_ticks), static_cast<std::uint16_t>(i * 100));
      vcd.pf1(static_cast<Ticks>(start + 4.2 * bit_ticks), i % 2 == 0);
      start += 10 * bit_ticks;
      if (sent[i] == '\r') start += 25 * bit_ticks;  // the next conversion
    }
    vcd.finish(static_cast<Ticks>(start));
  }
  int status = 0;
  const std::string out = run("sigrok-cli -I vcd -i '" + file.string() +
                                  "' -P uart:rx=U0Tx:baudrate=9591 -A uart=rx-data 2>&1", status);
  ASSERT_EQ(status, 0) << out;
  // One annotation per line, "uart-1: 31"; start and stop bits show as words.
  std::string decoded;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << out;
    const std::string value = line.substr(colon + 2);
    if (value.size() == 2) decoded += static_cast<char>(std::stoi(value, nullptr, 16));
  }
  EXPECT_EQ(decoded, sent) << out;
}

}  // namespace
}  // namespace vboard
