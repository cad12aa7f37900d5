#include "vcd_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analog_inputs.h"
#include "board.h"
#include "board_dump.h"
#include "support/scratch_dir.h"

namespace vboard {
namespace {

constexpr Ticks clock = piosc_period;  // one clock of the 16 MHz system clock
constexpr Ticks us = ticks_per_second / 1'000'000;
constexpr double bit_ticks = 16 * 104.265625 * clock;  // IBRD 104, FBRD 17 on the 16 MHz clock
constexpr double ten_us_bit = 10.0 * us;

struct Change {
  std::uint64_t time_ns;
  std::string wire;
  char level;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Change& c) { return os << c.wire << '=' << c.level << '@' << c.time_ns; }

struct Dump {
  std::string timescale;
  std::vector<std::string> wires;  // as declared, all one bit wide
  std::vector<Change> changes;     // the initial values at 0 first
  std::uint64_t end_ns = 0;        // the last time stamp
  std::vector<std::string> raw;    // the value changes after #0, as written
};

// Just enough VCD for what the writer emits; fails the test on anything else.
Dump parse(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  Dump dump;
  std::map<std::string, std::string> names;  // by identifier code
  bool body = false, stamped = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (!body) {
      if (t == "$timescale") dump.timescale = tokens.at(++i);
      if (t == "$var") {
        EXPECT_EQ(tokens.at(i + 1), "wire");
        EXPECT_EQ(tokens.at(i + 2), "1") << tokens.at(i + 4);
        EXPECT_TRUE(names.emplace(tokens.at(i + 3), tokens.at(i + 4)).second) << "code " << tokens.at(i + 3) << " twice";
        dump.wires.push_back(tokens.at(i + 4));
        i += 5;
      }
      if (t == "$enddefinitions") body = true;
      continue;
    }
    if (t == "$dumpvars" || t == "$end") continue;
    if (t.front() == '#') {
      const auto time = std::stoull(t.substr(1));
      EXPECT_TRUE(!stamped || time > dump.end_ns) << "time stamp " << time << " after " << dump.end_ns;
      dump.end_ns = time;
      stamped = true;
      continue;
    }
    if (dump.end_ns > 0) dump.raw.push_back(t);
    EXPECT_TRUE(t.size() >= 2 && std::string("01xz").find(t[0]) != std::string::npos) << "unexpected token " << t;
    EXPECT_TRUE(names.contains(t.substr(1))) << "undeclared code in " << t;
    dump.changes.push_back({dump.end_ns, names[t.substr(1)], t[0]});
  }
  EXPECT_TRUE(body) << "no $enddefinitions";
  return dump;
}

std::vector<Change> of(const Dump& dump, const std::string& wire) {
  std::vector<Change> picked;
  for (const auto& c : dump.changes) {
    if (c.wire == wire) picked.push_back(c);
  }
  return picked;
}

// U0Tx idles high, a pin starts off, a second line for frames on two wires.
constexpr VcdWriter::Wire tx = 0, pin = 1, tx2 = 2;

class VcdWriterTest : public testing::Test {
 protected:
  VcdWriter make() { return VcdWriter(file, {"U0Tx", "PF1", "PA1"}, "1z1"); }
  ScratchDir dir;
  std::filesystem::path file = dir.file("board.vcd");
};

TEST_F(VcdWriterTest, DeclaresTheWiresAndTheirInitialLevels) {
  make().finish(0);
  const Dump dump = parse(file);
  EXPECT_EQ(dump.timescale, "1ns");
  EXPECT_EQ(dump.wires, (std::vector<std::string>{"U0Tx", "PF1", "PA1"}));
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", '1'}, {0, "PF1", 'z'}, {0, "PA1", '1'}}));
}

TEST_F(VcdWriterTest, ManyWiresGetDistinctCodes) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("w" + std::to_string(i));
  {
    VcdWriter vcd(file, names, std::string(200, '0'));
    vcd.change(199, 16 * clock, '1');
    vcd.finish(32 * clock);
  }
  const Dump dump = parse(file);  // fails on a code declared twice
  EXPECT_EQ(dump.wires.size(), 200u);
  EXPECT_EQ(dump.changes.back(), (Change{1000, "w199", '1'}));
}

TEST_F(VcdWriterTest, DrawsAFrameFromItsStartWithoutAccumulatingRounding) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 1600 * clock, '5', bit_ticks, 8, 1);  // 0x35: 1,0,1,0,1,1,0,0 from bit 0
    vcd.finish(static_cast<Ticks>(1600 * clock + 10 * bit_ticks));
  }
  const Dump dump = parse(file);
  // Bit k begins at 100000 + k * 104265.625 ns.
  EXPECT_EQ(of(dump, "U0Tx"), (std::vector<Change>{{0, "U0Tx", '1'},
                                                   {100'000, "U0Tx", '0'},    // start bit
                                                   {204'266, "U0Tx", '1'},    // 204265.625
                                                   {308'531, "U0Tx", '0'},    // 308531.25
                                                   {412'797, "U0Tx", '1'},    // 412796.875
                                                   {517'063, "U0Tx", '0'},    // 517062.5, half way: up
                                                   {621'328, "U0Tx", '1'},    // 621328.125, bit 5 stays high
                                                   {829'859, "U0Tx", '0'},    // 829859.375, bit 7 stays low
                                                   {1'038'391, "U0Tx", '1'}}));  // 1038390.625, stop bit
  EXPECT_EQ(dump.end_ns, 1'142'656u);
}

TEST_F(VcdWriterTest, FramesWithOtherShapes) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 0, 0x15, ten_us_bit, 5, 2);  // 10 us bits: 1,0,1,0,1 then two stop bits
    vcd.finish(80 * us);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(of(dump, "U0Tx"), (std::vector<Change>{{0, "U0Tx", '1'},
                                                   {0, "U0Tx", '0'},  // the start bit from the first instant
                                                   {10'000, "U0Tx", '1'},
                                                   {20'000, "U0Tx", '0'},
                                                   {30'000, "U0Tx", '1'},
                                                   {40'000, "U0Tx", '0'},
                                                   {50'000, "U0Tx", '1'}}));
  EXPECT_EQ(dump.end_ns, 80'000u);
}

TEST_F(VcdWriterTest, ChangesInsideFramesLandInTimeOrder) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 1600 * clock, 0x00, bit_ticks, 8, 1);   // low from 100 us to 1038 us
    vcd.uart_frame(tx2, 1600 * clock, 0x00, bit_ticks, 8, 1);  // the same frame on a second wire
    vcd.change(pin, 300 * us, '1');
    vcd.uart_frame(tx, (1600 + 16682) * clock, 0xFF, bit_ticks, 8, 1);  // back to back: 1142.6 us
    vcd.change(pin, 1150 * us, '0');
    vcd.finish(2500 * us);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", '1'},
                                               {0, "PF1", 'z'},
                                               {0, "PA1", '1'},
                                               {100'000, "U0Tx", '0'},
                                               {100'000, "PA1", '0'},
                                               {300'000, "PF1", '1'},
                                               {1'038'391, "U0Tx", '1'},
                                               {1'038'391, "PA1", '1'},
                                               {1'142'625, "U0Tx", '0'},
                                               {1'150'000, "PF1", '0'},
                                               {1'246'891, "U0Tx", '1'}}));
  EXPECT_EQ(dump.end_ns, 2'500'000u);
}

TEST_F(VcdWriterTest, WritesOnlyChanges) {
  {
    auto vcd = make();
    vcd.change(pin, 10 * clock, 'z');  // already off
    vcd.change(pin, 32 * clock, '0');
    vcd.change(pin, 48 * clock, '0');
    vcd.change(pin, 64 * clock, '1');
    vcd.change(pin, 64 * clock + 200, '0');  // back within the same nanosecond: nothing to show
    vcd.change(tx, 80 * clock, '0');
    vcd.change(pin, 80 * clock, '1');
    vcd.finish(96 * clock);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.raw, (std::vector<std::string>{"0\"", "0!", "1\""}));
  EXPECT_EQ(dump.end_ns, 6000u);
}

TEST_F(VcdWriterTest, ANewFrameOrAChangeCutsAFrameShort) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 0, 0x00, ten_us_bit, 8, 1);   // low until 90 us
    vcd.uart_frame(tx2, 0, 0x00, ten_us_bit, 8, 1);  // the same
    vcd.uart_frame(tx, 35 * us, 0xFF, ten_us_bit, 8, 1);
    vcd.change(tx2, 40 * us, '0');  // a GPIO again from 40 us
    vcd.finish(200 * us);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(of(dump, "U0Tx"), (std::vector<Change>{{0, "U0Tx", '1'}, {0, "U0Tx", '0'}, {45'000, "U0Tx", '1'}}));
  EXPECT_EQ(of(dump, "PA1"), (std::vector<Change>{{0, "PA1", '1'}, {0, "PA1", '0'}}));
}

// A frame on several wires, and several changes, in one call write what one
// call for each writes: more wires than one entry holds, cuts within the same
// nanosecond as an edge, changes and frames landing in one step.
TEST_F(VcdWriterTest, ACallForSeveralWiresWritesAsOneCallEach) {
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
  const auto write = [&](const std::filesystem::path& path, bool at_once) {
    VcdWriter vcd(path, names, "111110");
    const auto frame = [&](std::vector<VcdWriter::Wire> wires, Ticks start, std::uint8_t byte) {
      if (at_once) {
        vcd.uart_frame(wires, start, byte, ten_us_bit, 8, 1);
      } else {
        for (const auto w : wires) vcd.uart_frame(w, start, byte, ten_us_bit, 8, 1);
      }
    };
    const auto change = [&](Ticks time, std::vector<VcdWriter::Change> changes) {
      if (at_once) {
        vcd.change(time, changes);
      } else {
        for (const auto& c : changes) vcd.change(c.wire, time, c.level);
      }
    };
    frame({0, 1, 2, 3, 4}, 5 * us, 0x0F);
    change(25 * us, {{5, '1'}, {1, '0'}, {5, '0'}});  // b cut at one of its edges; f back within the step
    frame({2, 0}, 45 * us, 0xA5);                     // cuts c and a short at d's and e's edge
    change(55 * us, {{3, 'z'}, {0, '1'}});
    frame({5, 4, 3}, 55 * us + 400, 0x5A);  // in the same nanosecond as the changes
    vcd.finish(200 * us);
  };
  write(dir.file("at_once.vcd"), true);
  write(dir.file("each.vcd"), false);
  const auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(dir.file("at_once.vcd")), text(dir.file("each.vcd")));
  EXPECT_GT(parse(dir.file("each.vcd")).raw.size(), 30u);
}

TEST_F(VcdWriterTest, RejectsMisuse) {
  EXPECT_THROW(VcdWriter(file, {"a", "b"}, "1"), std::invalid_argument);
  EXPECT_THROW(VcdWriter(file, {"a"}, "2"), std::invalid_argument);
  auto vcd = make();
  EXPECT_THROW(vcd.uart_frame(tx, 0, 0, 0.0, 8, 1), std::invalid_argument);
  EXPECT_THROW(vcd.uart_frame(tx, 0, 0, ten_us_bit, 9, 1), std::invalid_argument);
  EXPECT_THROW(vcd.uart_frame(tx, 0, 0, ten_us_bit, 8, 3), std::invalid_argument);
  EXPECT_THROW(vcd.change(3, 0, '1'), std::invalid_argument);
  EXPECT_THROW(vcd.change(pin, 0, 'h'), std::invalid_argument);
  EXPECT_THROW(vcd.uart_frame(std::vector<VcdWriter::Wire>{tx, tx2, tx}, 0, 0, ten_us_bit, 8, 1), std::invalid_argument);
  EXPECT_THROW(vcd.change(0, std::vector<VcdWriter::Change>{{tx2, '0'}, {pin, 'h'}}), std::invalid_argument);
  vcd.change(pin, 1600 * clock, '1');
  EXPECT_THROW(vcd.change(pin, 800 * clock, '0'), std::invalid_argument);
  vcd.finish(3200 * clock);
  EXPECT_EQ(parse(file).raw, (std::vector<std::string>{"1\""})) << "nothing of a call that threw";
}

TEST_F(VcdWriterTest, NamesAFileItCannotCreate) {
  const auto path = dir.file("no/such/dir/board.vcd");
  try {
    VcdWriter vcd(path, {"U0Tx"}, "1");
    FAIL() << "created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

TEST_F(VcdWriterTest, FinishCutsTheFrameInFlight) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 0, 0x0F, ten_us_bit, 8, 1);  // high from 10 us, low from 50 us, stop bit at 90 us
    vcd.finish(52 * us);
    vcd.change(pin, 60 * us, '1');  // after the end: ignored
  }
  const Dump dump = parse(file);
  EXPECT_EQ(dump.changes, (std::vector<Change>{{0, "U0Tx", '1'},
                                               {0, "PF1", 'z'},
                                               {0, "PA1", '1'},
                                               {0, "U0Tx", '0'},
                                               {10'000, "U0Tx", '1'},
                                               {50'000, "U0Tx", '0'}}));
  EXPECT_EQ(dump.end_ns, 52'000u);
}

TEST_F(VcdWriterTest, FinishesWhenDestroyed) {
  {
    auto vcd = make();
    vcd.uart_frame(tx, 0, 0x00, ten_us_bit, 8, 1);
  }
  const Dump dump = parse(file);
  EXPECT_EQ(of(dump, "U0Tx").back(), (Change{90'000, "U0Tx", '1'}));
  EXPECT_EQ(dump.end_ns, 100'000u);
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

// A line at its divisor (IBRD, FBRD) on a system clock, as sigrok is told it.
struct LineRate {
  std::string name;
  double divisor;  // IBRD + FBRD / 64
  std::uint64_t clock_hz;
  double bit_ticks() const { return 16 * divisor * static_cast<double>(period_of(clock_hz)); }
  long baud() const { return std::lround(static_cast<double>(clock_hz) / (16 * divisor)); }
};

std::ostream& operator<<(std::ostream& os, const LineRate& r) { return os << r.name << " (" << r.baud() << " baud)"; }

class SigrokDecodes : public VcdWriterTest, public ::testing::WithParamInterface<LineRate> {};

// The dump's steps are fine enough for every rate a UART gives, the fastest
// (bits of 200 ns) among them.
TEST_P(SigrokDecodes, TheLineBackToTheBytes) {
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not on PATH";
  const double bit = GetParam().bit_ticks();
  const std::string sent = "1234\n\r0\n\r";
  {
    auto vcd = make();
    double start = 16000.0 * clock;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      vcd.uart_frame(tx, static_cast<Ticks>(start), static_cast<std::uint8_t>(sent[i]), bit, 8, 1);
      vcd.change(tx2, static_cast<Ticks>(start + 3.5 * bit), i % 3 == 0 ? 'z' : '1');
      vcd.change(pin, static_cast<Ticks>(start + 4.2 * bit), i % 2 == 0 ? '1' : '0');
      start += 10 * bit;
      if (sent[i] == '\r') start += 25 * bit;  // the next conversion
    }
    vcd.finish(static_cast<Ticks>(start));
  }
  int status = 0;
  const std::string out = run("sigrok-cli -I vcd -i '" + file.string() + "' -P uart:rx=U0Tx:baudrate=" +
                                  std::to_string(GetParam().baud()) + " -A uart=rx-data 2>&1",
                              status);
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

INSTANTIATE_TEST_SUITE_P(Rates, SigrokDecodes,
                         ::testing::Values(LineRate{"Firmware9591", 104 + 17 / 64.0, 16'000'000},
                                           LineRate{"At921600", 5 + 27 / 64.0, 80'000'000},
                                           LineRate{"Fastest5M", 1, 80'000'000}),
                         [](const auto& param_info) { return param_info.param.name; });

// The board's dump draws each analog channel's count on wires of its own,
// whichever channel the firmware converted; the temperature sensor is none.
TEST_F(VcdWriterTest, TheBoardsDumpDrawsEachChannelsCount) {
  const auto input = make_analog_input("const:0");
  Board board(*input);
  {
    BoardDump dump(file, board);
    dump.count(0, 100 * us, 0x801);
    dump.count(11, 200 * us, 0x003);
    dump.count(Adc::temperature_channel, 250 * us, 2027);
    dump.count(0, 300 * us, 0x800);
    dump.finish(400 * us);
  }
  const Dump dump = parse(file);
  std::vector<std::string> counts;
  for (const auto& wire : dump.wires) {
    if (wire.starts_with("AIN")) counts.push_back(wire);
  }
  ASSERT_EQ(counts.size(), AnalogInput::channels * 12);
  EXPECT_EQ(counts.front(), "AIN0[11]");
  EXPECT_EQ(counts[12], "AIN1[11]");
  EXPECT_EQ(counts.back(), "AIN11[0]");
  std::vector<Change> later;
  for (const auto& c : dump.changes) {
    if (c.time_ns > 0) later.push_back(c);
  }
  EXPECT_EQ(later, (std::vector<Change>{{100'000, "AIN0[11]", '1'},
                                        {100'000, "AIN0[0]", '1'},
                                        {200'000, "AIN11[1]", '1'},
                                        {200'000, "AIN11[0]", '1'},
                                        {300'000, "AIN0[0]", '0'}}));
}

}  // namespace
}  // namespace vboard
