// The server against a fake target, driven by the tests' minimal debugger
// (tests/support/gdb_client.h).
#include "support/gdb_client.h"
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vboard::gdb {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t memory_base = 0x2000'0000;
constexpr std::uint32_t start_pc = 0x100;
constexpr std::uint32_t fault_pc = 0x120;  // the fake's resume() faults on reaching it

// Straight-line code of 2-byte instructions, a RAM of 256 bytes.
class FakeTarget final : public Target {
 public:
  FakeTarget() {
    for (unsigned i = 0; i < 13; ++i) registers[i] = 0x0102'0300 + i;
    registers[13] = memory_base + 0x100;
    registers[14] = 0xFFFF'FFF9;
    registers[15] = start_pc;
    registers[16] = 0x0100'0000;
    for (unsigned i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i);
  }

  std::uint32_t read_register(unsigned index) override { return registers.at(index); }
  void write_register(unsigned index, std::uint32_t value) override { registers.at(index) = value; }
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    if (!inside(address, out.size())) return false;
    std::copy_n(memory.begin() + (address - memory_base), out.size(), out.begin());
    return true;
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    if (!inside(address, data.size())) return false;
    std::copy(data.begin(), data.end(), memory.begin() + (address - memory_base));
    return true;
  }
  bool insert_breakpoint(std::uint32_t address) override { return breakpoints.insert(address).second; }
  bool remove_breakpoint(std::uint32_t address) override { return breakpoints.erase(address) == 1; }
  StopCause step() override {
    registers[15] += 2;
    return StopCause::step;
  }
  StopCause resume(const std::function<bool()>& interrupt_requested) override {
    if (scripted) return *scripted;
    // Past the fault only when told to spin; the deadline only guards against a hung test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      ++polls;
      if (interrupt_requested()) return StopCause::interrupted;
      if (spin) continue;
      registers[15] += 2;
      if (breakpoints.contains(registers[15])) return StopCause::breakpoint;
      if (registers[15] == fault_pc) return StopCause::fault;
    }
    return StopCause::exited;
  }

  std::array<std::uint32_t, register_count> registers{};
  std::array<std::uint8_t, 256> memory{};
  std::set<std::uint32_t> breakpoints;
  std::optional<StopCause> scripted;  // resume() returns this at once
  bool spin = false;                  // resume() runs until interrupted
  std::atomic<long> polls = 0;

 private:
  bool inside(std::uint32_t address, std::size_t size) const {
    return address >= memory_base && address - memory_base + size <= memory.size();
  }
};

using Client = test_support::GdbClient;
using test_support::with_checksum;

// Serves from the first connect on a thread of its own, debugger after
// debugger, until the target's run ends, a debugger kills it or the test ends.
class GdbServerTest : public testing::Test {
 protected:
  // Configure `target` before the first.
  Client& connect() {
    serve();
    return queue();
  }
  // A connection the server has yet to take, until serve().
  Client& queue() { return clients_.emplace_back(server.port()); }
  void serve() {
    if (!serving_.valid()) {
      serving_ = std::async(std::launch::async, [this] { return server.serve([this] { return stopping_.load(); }); });
    }
  }

  // Once serving has ended, the target may be looked at.
  Server::End finish() {
    if (serving_.wait_for(60s) != std::future_status::ready) throw std::runtime_error("serving did not end");
    return serving_.get();
  }

  // The first line logged that holds `text`, waiting for it; "" if none came.
  std::string logged(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      {
        const std::lock_guard lock(log_mutex_);
        for (const auto& line : log_) {
          if (line.find(text) != std::string::npos) return line;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    const std::lock_guard lock(log_mutex_);
    std::string all;
    for (const auto& line : log_) all += "\n  " + line;
    ADD_FAILURE() << "nothing logged with \"" << text << "\"; logged:" << all;
    return "";
  }

  ~GdbServerTest() override {
    stopping_ = true;
    clients_.clear();
    if (serving_.valid()) serving_.wait();
  }

  FakeTarget target;
  Server server{target, 0, [this](const std::string& line) {
                  const std::lock_guard lock(log_mutex_);
                  log_.push_back(line);
                }};

 private:
  std::atomic<bool> stopping_ = false;
  std::future<Server::End> serving_;
  std::deque<Client> clients_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

std::string le(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return text;
}

struct Exchange {
  const char* packet;
  std::string reply;
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.packet; }

class PacketTest : public GdbServerTest, public testing::WithParamInterface<Exchange> {};

TEST_P(PacketTest, GetsItsReply) {
  EXPECT_EQ(connect().exchange(GetParam().packet), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketTest, testing::Values(
    Exchange{"?", "S05"},
    Exchange{"qSupported:multiprocess+;swbreak+;xmlRegisters=arm", "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+"},
    Exchange{"qAttached", "1"},
    Exchange{"qfThreadInfo", "m1"},
    Exchange{"qsThreadInfo", "l"},
    Exchange{"qC", "QC1"},
    Exchange{"qOffsets", "Text=0;Data=0;Bss=0"},
    Exchange{"Hg0", "OK"},
    Exchange{"Hc-1", "OK"},
    Exchange{"vCont?", ""},
    Exchange{"vMustReplyEmpty", ""},
    Exchange{"qTStatus", ""},
    Exchange{"p0", le(0x0102'0300)},
    Exchange{"pc", le(0x0102'030C)},  // r12
    Exchange{"pf", le(start_pc)},
    Exchange{"p10", le(0x0100'0000)},  // xpsr
    Exchange{"p11", "E01"},
    Exchange{"P11=00000000", "E01"},
    Exchange{"P0=123", "E01"},
    Exchange{"G00", "E01"},
    Exchange{"m20000000,4", "00010203"},
    Exchange{"m200000fe,2", "feff"},
    Exchange{"m200000fe,4", "E01"},  // runs off the end
    Exchange{"m0,4", "E01"},
    Exchange{"mzz,4", "E01"},
    Exchange{"M0,1:00", "E01"},
    Exchange{"M20000000,2:00", "E01"},  // fewer bytes than announced
    Exchange{"Z1,100,2", ""},             // hardware breakpoints: not offered
    Exchange{"Z0,100,3", "E01"},
    Exchange{"z0,100,2", "E01"},  // none there
    Exchange{"qXfer:features:read:other.xml:0,10", "E00"}));

TEST_F(GdbServerTest, RefusesABadChecksumAndAnswersTheRetry) {
  Client& gdb = connect();
  gdb.send_raw("$?#00");
  EXPECT_EQ(gdb.byte(), '-');
  gdb.send_raw(with_checksum("?"));
  EXPECT_EQ(gdb.byte(), '+');
  EXPECT_EQ(gdb.receive(), "S05");
}

TEST_F(GdbServerTest, SendsAReplyAgainOnANak) {
  Client& gdb = connect();
  gdb.send("qC");
  gdb.acks = false;
  EXPECT_EQ(gdb.receive(), "QC1");
  gdb.send_raw("-");
  gdb.acks = true;
  EXPECT_EQ(gdb.receive(), "QC1");
  EXPECT_EQ(gdb.exchange("?"), "S05");
}

TEST_F(GdbServerTest, StopsAcknowledgingInNoAckMode) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("QStartNoAckMode"), "OK");
  gdb.acks = false;
  gdb.send_raw("$?#00");  // checksums are not checked either
  EXPECT_EQ(gdb.receive(), "S05");
  EXPECT_EQ(gdb.exchange("qAttached"), "1");
}

TEST_F(GdbServerTest, ReadsAndWritesRegisters) {
  Client& gdb = connect();
  std::string all;
  for (unsigned i = 0; i < register_count; ++i) all += le(target.registers[i]);
  EXPECT_EQ(gdb.exchange("g"), all);
  EXPECT_EQ(all.substr(0, 8), "00030201") << "little-endian";

  std::string written;
  for (unsigned i = 0; i < register_count; ++i) written += le(0xA000'0000 + i * 0x111);
  EXPECT_EQ(gdb.exchange("G" + written), "OK");
  EXPECT_EQ(gdb.exchange("g"), written);

  EXPECT_EQ(gdb.exchange("Pd=78563412"), "OK");  // sp
  EXPECT_EQ(gdb.exchange("pd"), "78563412");
  EXPECT_EQ(gdb.exchange("G" + written.substr(8)), "E01") << "one register short";
  gdb.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
  EXPECT_EQ(target.registers[13], 0x1234'5678u);
  EXPECT_EQ(target.registers[16], 0xA000'0000u + 16 * 0x111);
}

TEST_F(GdbServerTest, ReadsAndWritesMemoryInHexAndBinary) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("M20000010,3:a1b2c3"), "OK");
  EXPECT_EQ(gdb.exchange("m2000000f,5"), "0fa1b2c313");
  // '#', '$', '}' and '*' travel escaped as '}' and the byte xor 0x20.
  std::string x = "X20000020,6:";
  x += "}\x03}\x04}]}\x0a";
  x += '\0';
  x += '\xff';
  EXPECT_EQ(gdb.exchange(x), "OK");
  EXPECT_EQ(gdb.exchange("m20000020,6"), "23247d2a00ff");
  EXPECT_EQ(gdb.exchange("X20000000,0:"), "OK") << "GDB's probe for X";
}

TEST_F(GdbServerTest, ServesTheTargetDescriptionInPieces) {
  Client& gdb = connect();
  std::string xml;
  for (;;) {
    char range[32];
    std::snprintf(range, sizeof range, "%zx,40", xml.size());
    const std::string reply = gdb.exchange(std::string("qXfer:features:read:target.xml:") + range);
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    xml += reply.substr(1);
    if (reply[0] == 'l') break;
    ASSERT_EQ(reply.size(), 1u + 0x40) << "a full piece unless it is the last";
  }
  EXPECT_NE(xml.find("<architecture>arm</architecture>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos) << xml;
  const std::vector<std::string> expected = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                                             "r11", "r12", "sp", "lr", "pc", "xpsr"};
  std::vector<std::string> names;
  const std::regex reg(R"re(<reg name="(\w+)" bitsize="32" regnum="(\d+)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), reg); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::stoul((*it)[2]), names.size()) << (*it)[1];
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(gdb.exchange("qXfer:features:read:target.xml:ffff,40"), "l");
}

TEST_F(GdbServerTest, ContinuesToABreakpointAndPastItWhenRemoved) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("Z0,108,2"), "OK");
  EXPECT_EQ(gdb.exchange("c"), "T05");
  EXPECT_EQ(gdb.exchange("pf"), le(0x108));
  EXPECT_EQ(gdb.exchange("z0,108,2"), "OK");
  EXPECT_EQ(gdb.exchange("c"), "S0B") << "on to the fault";
  EXPECT_EQ(gdb.exchange("pf"), le(fault_pc));
  EXPECT_EQ(gdb.exchange("Z0,104,4"), "OK");
  EXPECT_EQ(gdb.exchange("c100"), "T05") << "from the address given";
  EXPECT_EQ(gdb.exchange("pf"), le(0x104));
  EXPECT_EQ(target.breakpoints, (std::set<std::uint32_t>{0x104}));
  gdb.send("D");
  EXPECT_EQ(finish(), Server::End::ended) << "the fault was the end of the run";
  EXPECT_TRUE(target.breakpoints.empty()) << "a debugger's breakpoints leave with it";
}

TEST_F(GdbServerTest, StepsOneInstruction) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("s"), "T05");
  EXPECT_EQ(gdb.exchange("pf"), le(start_pc + 2));
  EXPECT_EQ(gdb.exchange("s200"), "T05");
  EXPECT_EQ(gdb.exchange("pf"), le(0x202));
  EXPECT_EQ(gdb.exchange("S05;300"), "T05") << "the signal is dropped";
  EXPECT_EQ(gdb.exchange("pf"), le(0x302));
}

struct Stop {
  StopCause cause;
  const char* reply;
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.reply; }

class StopReplyTest : public GdbServerTest, public testing::WithParamInterface<Stop> {};

TEST_P(StopReplyTest, NamesWhyTheTargetStopped) {
  target.scripted = GetParam().cause;
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("c"), GetParam().reply);
  EXPECT_EQ(gdb.exchange("C0b"), GetParam().reply) << "continuing with a signal";
}

INSTANTIATE_TEST_SUITE_P(Causes, StopReplyTest, testing::Values(
    Stop{StopCause::breakpoint, "T05"},
    Stop{StopCause::step, "T05"},
    Stop{StopCause::interrupted, "S02"},
    Stop{StopCause::fault, "S0B"},
    Stop{StopCause::exited, "W00"}));

struct Interrupt {
  const char* name;
  std::string before;  // what the debugger sends while the target runs, then 0x03
  bool with_the_packet = false;  // 0x03 in one segment with the continue: read along with it
};

void PrintTo(const Interrupt& i, std::ostream* os) { *os << i.name; }

class InterruptTest : public GdbServerTest, public testing::WithParamInterface<Interrupt> {};

TEST_P(InterruptTest, StopsTheRunningTarget) {
  target.spin = true;
  Client& gdb = connect();
  if (GetParam().with_the_packet) {
    gdb.send_raw(with_checksum("c") + GetParam().before + "\x03");
    EXPECT_EQ(gdb.byte(), '+');
  } else {
    gdb.send("c");
    gdb.send_raw(GetParam().before + "\x03");
  }
  EXPECT_EQ(gdb.receive(), "S02");
  EXPECT_EQ(gdb.exchange("?"), "S05") << "the session goes on";
  if (!GetParam().before.empty()) logged("bytes the debugger sent while the board ran");
  gdb.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
  EXPECT_GE(target.polls, 1);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, InterruptTest, testing::Values(
    Interrupt{"Alone", ""},
    Interrupt{"WithThePacket", "", true},
    Interrupt{"AfterAPacketStart", "$"},
    Interrupt{"InsideAPacket", "$m20000000,"},
    Interrupt{"AfterAWholePacket", with_checksum("m20000000,4")},
    Interrupt{"AfterAnEscape", "$X0,1:}"},
    Interrupt{"AfterAcks", "+-+"},
    Interrupt{"AfterALongFlood", std::string(1 << 20, 'x')},
    Interrupt{"AfterAnOversizedPartPacket", "$" + std::string(3 * packet_size, 'm')},
    Interrupt{"WithThePacketAfterAPacketStart", "$m2", true}),
    [](const auto& param_info) { return param_info.param.name; });

// A debugger that leaves without detaching, each way it can: the server says
// so, the target stays halted where it was, without the debugger's
// breakpoints, and the next debugger takes it from there.
struct Misbehaviour {
  const char* name;
  std::function<void(Client&)> leave;
  const char* logged;
  bool spin = false;  // the target runs until interrupted
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class MisbehaviourTest : public GdbServerTest, public testing::WithParamInterface<Misbehaviour> {};

TEST_P(MisbehaviourTest, LeavesTheTargetHaltedForTheNextDebugger) {
  target.spin = GetParam().spin;
  GetParam().leave(connect());
  const std::string line = logged(GetParam().logged);
  EXPECT_NE(line.find("the board stays halted at PC 0x00000100, waiting for the next debugger on 127.0.0.1:" +
                      std::to_string(server.port())),
            std::string::npos)
      << line;
  Client& next = connect();
  EXPECT_EQ(next.exchange("?"), "S05");
  EXPECT_EQ(next.exchange("pf"), le(start_pc)) << "never resumed on its own";
  next.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
  EXPECT_TRUE(target.breakpoints.empty());
}

INSTANTIATE_TEST_SUITE_P(Leavings, MisbehaviourTest, testing::Values(
    Misbehaviour{"PortProbe", [](Client& c) { c.close(); }, "closed without sending anything (a port probe?)"},
    Misbehaviour{"HangUpInsideAPacket", [](Client& c) { c.send_raw("$m20000000,"); c.close(); },
                 "went away in the middle of a packet"},
    Misbehaviour{"HangUpBeforeTheChecksum", [](Client& c) { c.send_raw("$?#"); c.close(); },
                 "went away in the middle of a packet"},
    Misbehaviour{"HangUpAfterAPacket", [](Client& c) { EXPECT_EQ(c.exchange("?"), "S05"); c.close(); },
                 "went away without detaching"},
    Misbehaviour{"HangUpBeforeTheAck", [](Client& c) { c.send("?"); c.close(); }, "went away without detaching"},
    Misbehaviour{"HangUpLeavingABreakpoint", [](Client& c) { EXPECT_EQ(c.exchange("Z0,108,2"), "OK"); c.close(); },
                 "went away without detaching"},
    Misbehaviour{"ResetConnection", [](Client& c) { EXPECT_EQ(c.exchange("?"), "S05"); c.reset(); },
                 "went away without detaching"},
    Misbehaviour{"HangUpWhileRunning", [](Client& c) { c.send("c"); c.close(); }, "went away without detaching",
                 true},
    Misbehaviour{"HangUpWhileRunningAfterAPacketStart", [](Client& c) { c.send("c"); c.send_raw("$"); c.close(); },
                 "went away without detaching", true}),
    [](const auto& param_info) { return param_info.param.name; });

struct Oversize {
  std::size_t payload;
  const char* reply;
};

void PrintTo(const Oversize& o, std::ostream* os) { *os << o.payload << " bytes"; }

class OversizeTest : public GdbServerTest, public testing::WithParamInterface<Oversize> {};

TEST_P(OversizeTest, AnswersAPacketOverPacketSizeWithAnError) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("q" + std::string(GetParam().payload - 1, 'x')), GetParam().reply);
  EXPECT_EQ(gdb.exchange("?"), "S05") << "the session goes on";
  gdb.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OversizeTest, testing::Values(
    Oversize{packet_size, ""},  // an unknown query: the empty reply
    Oversize{packet_size + 1, "E.packet over 16384 bytes (PacketSize)"},
    Oversize{8 << 20, "E.packet over 16384 bytes (PacketSize)"}),
    [](const auto& param_info) { return std::to_string(param_info.param.payload); });

// While the target is halted or running; the newcomer opening as GDB does, or silent.
class SecondDebuggerTest : public GdbServerTest, public testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(SecondDebuggerTest, IsToldAndClosedWhileTheFirstGoesOn) {
  const auto [running, speaks] = GetParam();
  target.spin = running;
  Client& first = connect();
  EXPECT_EQ(first.exchange("?"), "S05");
  if (running) first.send("c");
  Client& second = connect();
  if (speaks) {
    second.send_raw("+" + with_checksum("qSupported:multiprocess+"));  // as GDB opens
    EXPECT_EQ(second.byte(), '+');
  }
  EXPECT_EQ(second.receive(), "E.another debugger is attached");
  EXPECT_TRUE(second.hung_up());
  logged("GDB: refused a debugger from 127.0.0.1:");
  if (running) {
    first.send_raw("\x03");
    EXPECT_EQ(first.receive(), "S02");
  }
  EXPECT_EQ(first.exchange("qC"), "QC1");
  first.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

INSTANTIATE_TEST_SUITE_P(Targets, SecondDebuggerTest, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param) ? "Running" : "Halted") +
                                  (std::get<1>(param_info.param) ? "Speaking" : "Silent");
                         });

// A connection that sends no whole packet (nothing, something not GDB's, the
// start of a packet) and stays open: never the debugger, it gives way to one
// that connects meanwhile, or is closed after silence_limit for one that
// connects later; halted from the start or running after a detach.
enum class Newcomer { meanwhile, after_the_limit };

class SilentConnectionTest
    : public GdbServerTest,
      public testing::WithParamInterface<std::tuple<bool, const char*, Newcomer>> {};

TEST_P(SilentConnectionTest, GivesWayToTheNextDebugger) {
  const auto [after_detach, sent, newcomer] = GetParam();
  target.spin = true;
  if (after_detach) {
    Client& first = connect();
    EXPECT_EQ(first.exchange("?"), "S05");
    first.send("D");
    logged("detached; the board runs on");
  }
  const auto connected = std::chrono::steady_clock::now();
  Client& silent = connect();
  if (*sent != '\0') silent.send_raw(sent);
  if (newcomer == Newcomer::after_the_limit) {
    const std::string line = logged("sent no packet within 3 s (not a debugger?): closed");
    EXPECT_NE(line.find(after_detach ? "; the board runs on"
                                     : "; the board stays halted at PC 0x00000100, waiting for the next debugger"),
              std::string::npos)
        << line;
    EXPECT_TRUE(silent.hung_up());
    EXPECT_GE(std::chrono::steady_clock::now() - connected, silence_limit) << "closed before its time";
  }
  Client& next = connect();
  EXPECT_EQ(next.exchange("?"), "S05");
  if (newcomer == Newcomer::meanwhile) {
    logged("that sent no packet gave way to one from 127.0.0.1:");
    EXPECT_TRUE(silent.hung_up());
  }
  logged("debugger attached (127.0.0.1:");
  EXPECT_EQ(next.exchange("qC"), "QC1");
  next.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, SilentConnectionTest,
    testing::Combine(testing::Bool(), testing::Values("", "GET / HTTP/1.1\r\n\r\n", "+$qSupported:multiprocess+"),
                     testing::Values(Newcomer::meanwhile, Newcomer::after_the_limit)),
    [](const auto& param_info) {
      const std::string sent = std::get<1>(param_info.param);
      return std::string(std::get<0>(param_info.param) ? "AfterADetach" : "Halted") +
             (sent.empty() ? "Silent" : sent[0] == 'G' ? "NotGdb" : "PartOfAPacket") +
             (std::get<2>(param_info.param) == Newcomer::meanwhile ? "NewcomerMeanwhile" : "NewcomerAfter");
    });

TEST_F(GdbServerTest, ADebuggerThatSpokeKeepsThePortFromASilentNewcomer) {
  // Both already waiting when the server takes the first: its bytes count before the newcomer does.
  Client& gdb = queue();
  gdb.send_raw(with_checksum("?"));
  Client& probe = queue();
  serve();
  EXPECT_EQ(gdb.byte(), '+');
  EXPECT_EQ(gdb.receive(), "S05");
  EXPECT_EQ(probe.receive(), "E.another debugger is attached");
  EXPECT_TRUE(probe.hung_up());
  gdb.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

TEST_F(GdbServerTest, ClosesAConnectionThatFloodsWithoutAPacketAfterTheLimit) {
  Client& flood = connect();
  EXPECT_TRUE(flood.flood_until_closed(30s));
  logged("sent no packet within 3 s (not a debugger?): closed");
  Client& next = connect();
  EXPECT_EQ(next.exchange("?"), "S05");
  next.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

TEST_F(GdbServerTest, AfterADetachRunsOnUntilTheNextDebuggerSpeaks) {
  target.spin = true;
  Client& first = connect();
  EXPECT_EQ(first.exchange("Z0,108,2"), "OK");
  first.send("D");
  logged("detached; the board runs on, and the next debugger may attach on 127.0.0.1:");
  EXPECT_TRUE(target.breakpoints.empty());
  connect().close();  // a probe does not stop it
  logged("closed without sending anything; the board runs on");
  const long polls = target.polls;
  while (target.polls == polls) std::this_thread::sleep_for(1ms);
  Client& next = connect();
  EXPECT_EQ(next.exchange("?"), "S05");
  logged("debugger attached (127.0.0.1:");
  const long halted = target.polls;
  EXPECT_EQ(next.exchange("qC"), "QC1");
  EXPECT_EQ(target.polls, halted) << "halted while the debugger is attached";
  next.send("k");
  EXPECT_EQ(finish(), Server::End::killed);
}

TEST_F(GdbServerTest, AfterADetachEndsWithTheRun) {
  Client& gdb = connect();
  gdb.send("D");
  EXPECT_EQ(finish(), Server::End::ended) << "free running reaches the fake's fault, the end of its run";
  EXPECT_EQ(target.registers[15], fault_pc);
}

struct Ending {
  const char* name;
  std::function<void(Client&)> leave;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class RunOverTest : public GdbServerTest, public testing::WithParamInterface<Ending> {};

TEST_P(RunOverTest, StopsServingWhenTheDebuggerGoes) {
  target.scripted = StopCause::exited;
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("c"), "W00");
  GetParam().leave(gdb);
  EXPECT_EQ(finish(), Server::End::ended);
  logged("; the run is over");
}

INSTANTIATE_TEST_SUITE_P(Leavings, RunOverTest, testing::Values(
    Ending{"Detach", [](Client& c) { c.send("D"); }},
    Ending{"HangUp", [](Client& c) { c.close(); }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(GdbServerTest, KillEndsServing) {
  Client& gdb = connect();
  EXPECT_EQ(gdb.exchange("?"), "S05");
  EXPECT_EQ(gdb.exchange("k"), "OK");
  EXPECT_EQ(finish(), Server::End::killed);
}

extern "C" void on_test_signal(int) {}

// Ctrl-C under vboard: its handler (no SA_RESTART) interrupts whatever the
// server waits on, and give_up then says whether to end. A signal that comes
// just before a wait begins interrupts nothing: give_up is asked anyway.
enum class Wait { for_a_debugger, for_a_packet, for_a_first_packet, while_running };

const char* name(Wait wait) {
  switch (wait) {
    case Wait::for_a_debugger: return "ForADebugger";
    case Wait::for_a_packet: return "ForAPacket";
    case Wait::for_a_first_packet: return "ForAFirstPacket";
    case Wait::while_running: return "WhileRunning";
  }
  return "";
}

void PrintTo(Wait wait, std::ostream* os) { *os << name(wait); }

class SignalTest : public testing::TestWithParam<Wait> {
 protected:
  SignalTest() {
    struct sigaction action {};
    action.sa_handler = on_test_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
    target.spin = true;
  }
  ~SignalTest() override { sigaction(SIGUSR1, &previous_, nullptr); }

  // Serves on a thread of its own, brings it to the wait, then signals it
  // `signals` times and sets `stop`; returns how serving ended.
  Server::End serve_signalled(bool stop, int signals) {
    std::promise<pthread_t> thread_id;
    auto id = thread_id.get_future();
    std::packaged_task<Server::End()> task([&] {
      thread_id.set_value(pthread_self());
      return server.serve([this] { return stopping.load(); });
    });
    auto end = task.get_future();
    std::thread thread(std::move(task));
    const pthread_t serving = id.get();
    if (GetParam() != Wait::for_a_debugger) client.emplace(server.port());
    if (GetParam() == Wait::for_a_packet || GetParam() == Wait::while_running) {
      EXPECT_EQ(client->exchange("?"), "S05");
      if (GetParam() == Wait::while_running) client->send("c");
    }
    for (int i = 0; i < signals; ++i) {
      pthread_kill(serving, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
    stopping = stop;
    if (!stop) {  // let the thread go: a debugger that kills the run
      EXPECT_NE(end.wait_for(300ms), std::future_status::ready) << "ended without being asked";
      if (!client) client.emplace(server.port());
      if (GetParam() == Wait::while_running) {
        client->send_raw("\x03");
        EXPECT_EQ(client->receive(), "S02");
      }
      client->send("k");
    }
    EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
    thread.join();
    return end.get();
  }

  FakeTarget target;
  Server server{target, 0};
  std::optional<Client> client;
  std::atomic<bool> stopping = false;
  struct sigaction previous_ {};
};

TEST_P(SignalTest, EndsServingWhenGiveUpSaysSo) { EXPECT_EQ(serve_signalled(true, 3), Server::End::given_up); }

TEST_P(SignalTest, EndsServingWhenGiveUpSaysSoWithoutASignal) {
  EXPECT_EQ(serve_signalled(true, 0), Server::End::given_up);
}

TEST_P(SignalTest, WaitsThroughSignalsOtherwise) { EXPECT_EQ(serve_signalled(false, 5), Server::End::killed); }

INSTANTIATE_TEST_SUITE_P(Waits, SignalTest,
                         testing::Values(Wait::for_a_debugger, Wait::for_a_packet, Wait::for_a_first_packet,
                                         Wait::while_running),
                         [](const auto& param_info) { return name(param_info.param); });

TEST(GdbServer, PicksAFreePortAndNamesABusyOne) {
  FakeTarget target;
  const Server first(target, 0);
  EXPECT_NE(first.port(), 0);
  try {
    const Server second(target, first.port());
    FAIL() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << message;
    EXPECT_NE(message.find("in use"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vboard::gdb
