// The board's dump of a short firmware run: sigrok decodes both U0Tx and the
// pin that carries it (PA1) back to the bytes on the wire, and every pin's
// level changes at the times the machine reported them, among them PF1 at
// the firmware's GPIODEN write and PA0 driven from outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "serial_link.h"

#include "../machine/fake_port.h"
#include "../machine/firmware_run.h"
#include "support/scratch_dir.h"

namespace vboard::testing {
namespace {

struct Edge {
  std::uint64_t ns;
  char level;
  bool operator==(const Edge&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Edge& e) { return os << e.level << '@' << e.ns; }

// Every wire's changes after time 0, by name.
std::map<std::string, std::vector<Edge>> read_dump(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> names;
  std::map<std::string, std::vector<Edge>> edges;
  std::uint64_t now = 0;
  bool body = false;
  for (std::string token; in >> token;) {
    if (!body) {
      if (token == "$var") {
        std::string type, width, code, name;
        in >> type >> width >> code >> name;
        names[code] = name;
      }
      body = token == "$enddefinitions";
    } else if (token.front() == '#') {
      now = std::stoull(token.substr(1));
    } else if (token.front() != '$' && now > 0) {
      edges[names.at(token.substr(1))].push_back({now, token.front()});
    }
  }
  return edges;
}

std::uint64_t nanos(Ticks t) { return static_cast<std::uint64_t>(std::llround(to_seconds(t) * 1e9)); }

std::string decode(const std::filesystem::path& vcd, const std::string& wire, long baud = 9591) {
  const std::string command = "sigrok-cli -I vcd -i " + vcd.string() + " -P uart:rx=" + wire +
                              ":baudrate=" + std::to_string(baud) + " -A uart=rx-data 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string decoded;
  char line[128];
  while (pipe && std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    unsigned byte = 0;
    if (std::sscanf(line, "uart-1: %x", &byte) == 1) decoded += static_cast<char>(byte);
  }
  return decoded;
}

struct PinReport {
  PinId pin;
  PinLevel level;
  Ticks time;
};

TEST(BoardDump, CarriesTheStreamAndEveryPinsEdgesAtTheirTimes) {
  ScratchDir dir;
  std::vector<PinReport> reports;
  MachineOptions options;
  options.vcd = dir.file("run.vcd");
  options.record_accesses = true;
  options.on_pin = [&](PinId pin, PinLevel level, Ticks time) { reports.push_back({pin, level, time}); };
  FirmwareRun run("const:1.65", std::move(options));
  run.machine->run_until(ticks_from_seconds(0.03));  // four lines and a bit
  const Ticks driven = run.machine->now();
  run.machine->board().port_a().set_input_level(0, true, driven);  // PA0 (U0Rx) high from outside
  run.machine->run_until(driven + ticks_from_seconds(0.001));
  run.machine->end(EndReason::expectation);
  run.run({});  // finishes the dump

  const std::string sent = "1638\n\r1638\n\r1638\n\r1638\n\r";
  ASSERT_EQ(run.text().substr(0, sent.size()), sent);
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") == 0) {
    EXPECT_EQ(decode(dir.file("run.vcd"), "U0Tx").substr(0, sent.size()), sent);
    EXPECT_EQ(decode(dir.file("run.vcd"), "PA1").substr(0, sent.size()), sent);
  }

  const auto dump = read_dump(dir.file("run.vcd"));
  std::map<std::string, std::vector<Edge>> reported;
  for (const auto& r : reports) {
    // A pin that carries U0Tx starts at the line's idle level.
    reported[r.pin.name()].push_back({nanos(r.time), r.level == PinLevel::transmit ? '1' : static_cast<char>(r.level)});
  }
  EXPECT_EQ(reported["PF1"].size(), 1u);
  EXPECT_EQ(reported["PA0"].back(), (Edge{nanos(driven), '1'}));
  for (const auto& [pin, edges] : reported) {
    if (pin == "PA1") continue;  // carries the frames as well: below
    EXPECT_EQ(dump.count(pin) ? dump.at(pin) : std::vector<Edge>{}, edges) << pin;
  }

  // PF1 goes from off to low at the write that enables its digital function.
  Ticks den_write = 0;
  for (const auto& a : run.machine->accesses()) {
    if (a.write && a.device == "GPIOF" && a.register_name == "GPIODEN") den_write = a.time;
  }
  EXPECT_EQ(reported["PF1"].front(), (Edge{nanos(den_write), '0'}));

  // PA1's start bits fall one frame before each byte's stop bit ends (both
  // times rounded up to clock edges, so within a clock, then to the dump's
  // nanoseconds).
  const auto& pa1 = dump.at("PA1");
  const double frame = run.machine->stats().frame_ticks;
  const std::uint64_t clock_ns = nanos(period_of(16'000'000)) + 1;
  for (const auto& byte : run.machine->serial()) {
    const auto start = nanos(static_cast<Ticks>(static_cast<double>(byte.time) - frame));
    const auto fell = std::find_if(pa1.begin(), pa1.end(), [&](const Edge& e) {
      return e.level == '0' && e.ns + clock_ns >= start && e.ns <= start + clock_ns;
    });
    EXPECT_NE(fell, pa1.end()) << "start bit of the byte ending at tick " << byte.time;
  }
  EXPECT_FALSE(dump.contains("PE3")) << "AIN0's pin stays analog (off)";
  EXPECT_TRUE(dump.contains("AIN0[11]"));  // 2048: the top bit of the count set
}

// What the host sends shows on the receive lines: --rx's bytes on U0Rx and
// those typed into UART1's port on U1Rx, each frame ending as its byte
// enters the receiver (uart1_hello echoes UART1's bytes on UART0, both at
// 16 MHz / (16 x (8 + 44/64)) = 115108 baud).
TEST(BoardDump, EveryUartsReceiveLineCarriesTheHostsBytes) {
  ScratchDir dir;
  MachineOptions options;
  options.vcd = dir.file("run.vcd");
  options.rx = {'h', 'i'};
  ImageRun run("uart1_hello", "const:0", std::move(options));
  FakePort port("echo");
  SerialLink link(run.machine.board(), 1, port, [](const std::string&, Ticks) {});
  run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.05)});
  link.finish(run.machine.now());
  ASSERT_EQ(run.text(), "UART0\n\recho");

  const auto dump = read_dump(dir.file("run.vcd"));
  // Each byte's start bit, one frame before it entered; 'h' and 'i' back to back.
  const Ticks frame = uart_frame(8, 44, period_of(16'000'000));
  const Ticks rx_start = MachineOptions{}.rx_start;
  ASSERT_TRUE(dump.contains("U0Rx"));
  const auto& u0rx = dump.at("U0Rx");
  ASSERT_FALSE(u0rx.empty());
  EXPECT_EQ(u0rx.front(), (Edge{nanos(rx_start - frame), '0'}));
  EXPECT_EQ(u0rx.back(), (Edge{nanos(rx_start + frame) - nanos(frame) / 10, '1'})) << "the stop bit of 'i'";
  for (unsigned n = 2; n < Uart::count; ++n) EXPECT_FALSE(dump.contains("U" + std::to_string(n) + "Rx")) << n;
  if (std::system("command -v sigrok-cli >/dev/null 2>&1") == 0) {
    EXPECT_EQ(decode(dir.file("run.vcd"), "U0Rx", 115108), "hi");
    EXPECT_EQ(decode(dir.file("run.vcd"), "U1Rx", 115108), "echo");
  }
}

}  // namespace
}  // namespace vboard::testing
