// adcmon --mqtt and --from-mqtt with Debian's mosquitto broker, started by
// each test on a loopback port of its own: two virtual boards at once, the
// broker stopped for ten seconds, a full spool, a spool that outlives its
// run, refused connections (password, CA), a broker that stalls, /metrics
// under promtool, a remote board's page, and a name lookup that hangs.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/pty_pair.h"

namespace adcmon::testing {
namespace {

#define NEED_BROKER()                                                                        \
  if (Broker::program().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)"

unsigned value_of(std::uint64_t seq) { return static_cast<unsigned>(seq * 7 % 3277); }

// The lines for readings first..last, as the firmware sends them.
std::string lines(std::uint64_t first, std::uint64_t last) {
  std::string text;
  for (auto seq = first; seq <= last; ++seq) text += std::to_string(value_of(seq)) + "\n\r";
  return text;
}

// Whether `readings` (duplicates included, in the order they came) are
// readings 1..last of one run, each new one the next: nothing lost, nothing
// out of order.
::testing::AssertionResult exact_and_in_order(const std::vector<Published>& readings, std::uint64_t last) {
  std::uint64_t newest = 0;
  std::uint64_t run = readings.empty() ? 0 : readings.front().run;
  for (const auto& r : readings) {
    if (r.run != run) return ::testing::AssertionFailure() << "a reading of another run: " << r.run;
    if (r.seq <= newest) continue;  // again, after a reconnect: QoS 1
    if (r.seq != newest + 1) return ::testing::AssertionFailure() << "seq " << r.seq << " after " << newest;
    if (r.value != value_of(r.seq)) return ::testing::AssertionFailure() << "seq " << r.seq << " is " << r.value;
    newest = r.seq;
  }
  if (newest != last) return ::testing::AssertionFailure() << "readings up to " << newest << ", not " << last;
  return ::testing::AssertionSuccess();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// adcmon --mqtt on the test's pty, quiet unless told.
std::unique_ptr<ChildProcess> publisher(const TempDir& dir, const std::string& url, const std::string& name,
                                        const std::string& device, std::vector<std::string> extra = {},
                                        const std::string& log = "adcmon") {
  std::vector<std::string> argv = {ADCMON_PATH, "--mqtt", url, "--name", name,
                                   "--mqtt-spool", (dir / (name + ".spool")).string(), "--mqtt-interval", "100"};
  if (std::find(extra.begin(), extra.end(), "--raw") == extra.end()) argv.push_back("--quiet");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(device);
  return std::make_unique<ChildProcess>(argv, dir.path(), log);
}

// Once adcmon has the port (which it opens with its input flushed): a line
// end, so that the next bytes start a line.
void synced(const ChildProcess& adcmon, const PtyPair& pty) {
  ASSERT_TRUE(adcmon.err_contains("reading " + pty.path())) << adcmon.err();
  pty.write("\n\r");
}

int page_port(const ChildProcess& adcmon) {
  std::smatch found;
  const auto err = adcmon.err();
  if (!std::regex_search(err, found, std::regex(R"(adcmon: page at http://\S+:(\d+)/\n)"))) return -1;
  return std::stoi(found[1]);
}

long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Mqtt, TwoVirtualBoardsAtOnceArriveExactAndInOrder) {
  NEED_BROKER();
  constexpr std::size_t wanted = 300;
  TempDir dir;
  Broker broker(dir.path());
  Subscriber subscriber(broker.port(), "adcstream/#");

  // Counts that are multiples of 5 scale to distinct values (4 count / 5);
  // the two boards' differ, so that each reading is found in its own board's.
  struct Board {
    std::string name;
    std::vector<unsigned> sent;
    std::unique_ptr<ChildProcess> vboard;
    std::unique_ptr<ChildProcess> adcmon;
  };
  std::vector<Board> boards(2);
  for (std::size_t b = 0; b < boards.size(); ++b) {
    auto& board = boards[b];
    board.name = "bench-" + std::to_string(b + 1);
    std::string counts;
    for (std::size_t i = 0; i < 2 * wanted; ++i) {
      const unsigned count = static_cast<unsigned>((i * (37 + 2 * b)) % 819) * 5;
      counts += std::to_string(count) + "\n";
      board.sent.push_back(4 * count / 5);
    }
    write_file(dir / (board.name + ".counts"), counts);
    board.vboard = std::make_unique<ChildProcess>(
        std::vector<std::string>{VBOARD_PATH, "--serial", "pty", "--input",
                                 "counts:" + (dir / (board.name + ".counts")).string(), FIRMWARE_ELF},
        dir.path(), board.name + "-vboard");
  }
  for (auto& board : boards) {
    const std::string announce = "vboard: serial on ";
    ASSERT_TRUE(eventually([&] {
      const auto err = board.vboard->err();
      const auto at = err.find(announce);
      return at != std::string::npos && err.find('\n', at) != std::string::npos;
    })) << board.vboard->err();
    const auto err = board.vboard->err();
    const auto from = err.find(announce) + announce.size();
    board.adcmon = publisher(dir, broker.url(), board.name, err.substr(from, err.find('\n', from) - from),
                             {"--count", std::to_string(wanted)}, board.name + "-adcmon");
  }
  for (auto& board : boards) {
    ASSERT_EQ(board.adcmon->wait(), 0) << board.adcmon->err();
    EXPECT_NE(board.adcmon->err().find("MQTT: " + std::to_string(wanted) + " readings published\n"),
              std::string::npos)
        << board.adcmon->err();
    board.vboard->signal(SIGTERM);
  }
  for (auto& board : boards) {
    const auto topic = "adcstream/" + board.name + "/readings";
    ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.on(topic))).size() >= wanted; }))
        << board.name << ": " << distinct(readings_of(subscriber.on(topic))).size();
    const auto got = readings_of(subscriber.on(topic));
    const auto once = distinct(got);
    ASSERT_EQ(once.size(), wanted);
    std::vector<unsigned> values;
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < once.size(); ++i) {
      EXPECT_EQ(once[i].seq, i + 1);
      EXPECT_LT(previous, once[i].time_us) << "times must increase";
      previous = once[i].time_us;
      values.push_back(once[i].value);
    }
    const auto first = std::find(board.sent.begin(), board.sent.end(), values.front());
    ASSERT_NE(first, board.sent.end()) << values.front() << " was never sent to " << board.name;
    ASSERT_GE(static_cast<std::size_t>(board.sent.end() - first), wanted);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), first)) << board.name << ": readings lost, repeated or out of order";
    // The retained status is the goodbye, with the run's figures.
    const auto status = last_with(subscriber.messages(), "adcstream/" + board.name + "/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->payload.find("\"state\":\"offline\""), std::string::npos) << status->payload;
    EXPECT_NE(status->payload.find("\"readings\":" + std::to_string(wanted)), std::string::npos) << status->payload;
  }
  for (auto& board : boards) board.vboard->wait();
}

TEST(Mqtt, TheBrokerStoppedForTenSecondsLosesNothing) {
  NEED_BROKER();
  TempDir dir;
  Broker broker(dir.path(), BrokerConfig::persistent());
  // A session the broker keeps across its restart, so that what comes while
  // this subscriber is reconnecting waits for it.
  Subscriber subscriber(broker.port(), "adcstream/#", "outage-test");
  PtyPair pty;
  auto adcmon = publisher(dir, broker.url(), "b", pty.path());
  synced(*adcmon, pty);
  ASSERT_TRUE(adcmon->err_contains("MQTT: publishing to " + broker.url())) << adcmon->err();
  pty.write(lines(1, 100));
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == 100; }));

  broker.stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(adcmon->err_contains("MQTT: lost " + broker.url())) << adcmon->err();
  // Ten seconds of the board at 100 lines a second.
  std::uint64_t seq = 100;
  while (std::chrono::steady_clock::now() - stopped < 10s) {
    pty.write(lines(seq + 1, seq + 10));
    seq += 10;
    std::this_thread::sleep_for(100ms);
  }
  broker.start();
  ASSERT_TRUE(adcmon->err_contains("MQTT: " + broker.url() + " is back after ")) << adcmon->err();
  pty.write(lines(seq + 1, seq + 100));
  seq += 100;
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == seq; }, 30s))
      << distinct(readings_of(subscriber.messages())).size() << " of " << seq << "\n"
      << adcmon->err();
  EXPECT_TRUE(exact_and_in_order(readings_of(subscriber.messages()), seq));

  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(), 0) << adcmon->err();
  std::cout << adcmon->err();
  EXPECT_NE(adcmon->err().find("MQTT: " + std::to_string(seq) + " readings published\n"), std::string::npos)
      << adcmon->err();
}

TEST(Mqtt, AFullSpoolCountsTheLossSaysItOnceAndPublishesIt) {
  NEED_BROKER();
  TempDir dir;
  Broker broker(dir.path(), BrokerConfig::persistent());
  Subscriber subscriber(broker.port(), "adcstream/#", "full-spool-test");
  broker.stop();
  PtyPair pty;
  // 4 KiB: room for 126 readings.
  constexpr std::uint64_t room = 126;
  auto adcmon = publisher(dir, broker.url(), "b", pty.path(), {"--mqtt-spool-size", "4K"});
  synced(*adcmon, pty);
  ASSERT_TRUE(adcmon->err_contains("MQTT: cannot reach " + broker.url())) << adcmon->err();
  pty.write(lines(1, 300));
  ASSERT_TRUE(adcmon->err_contains("is full (4096 bytes): readings from seq " + std::to_string(room + 1) + " on are lost"))
      << adcmon->err();
  broker.start();
  const std::string status = "adcstream/b/status";
  ASSERT_TRUE(eventually([&] { return last_with(subscriber.messages(), status, "\"lost\":174").has_value(); }))
      << (subscriber.messages().empty() ? "" : subscriber.messages().back().payload);
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == room; }));
  // Room again once the broker took them: the next readings go through.
  pty.write(lines(301, 310));
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == room + 10; }));
  const auto got = distinct(readings_of(subscriber.messages()));
  for (std::uint64_t i = 0; i < room + 10; ++i) {
    const std::uint64_t seq = i < room ? i + 1 : 301 + (i - room);
    EXPECT_EQ(got[i].seq, seq);
    EXPECT_EQ(got[i].value, value_of(seq));
  }

  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(), 9) << adcmon->err();
  const auto err = adcmon->err();
  EXPECT_EQ(occurrences(err, "is full"), 1u) << err;
  EXPECT_NE(err.find("MQTT: 136 readings published; 174 lost: the spool was full\n"), std::string::npos) << err;
  EXPECT_TRUE(last_with(subscriber.messages(), status, "\"state\":\"offline\"")) << "no goodbye";
  EXPECT_TRUE(last_with(subscriber.messages(), status, "\"lost\":174,")->payload.find("\"readings\":310") !=
              std::string::npos);
}

TEST(Mqtt, WhatARunCouldNotSendTheNextRunSends) {
  NEED_BROKER();
  TempDir dir;
  Broker broker(dir.path(), BrokerConfig::persistent());
  Subscriber subscriber(broker.port(), "adcstream/#", "restart-test");
  broker.stop();
  PtyPair first_pty;
  auto first = publisher(dir, broker.url(), "b", first_pty.path(), {"--count", "50"}, "first");
  synced(*first, first_pty);
  first_pty.write(lines(1, 50));
  ASSERT_EQ(first->wait(), 0) << first->err();
  EXPECT_NE(first->err().find("MQTT: 0 readings published, 50 left in the spool " + (dir / "b.spool").string() +
                              " for the next run to send\n"),
            std::string::npos)
      << first->err();

  broker.start();
  PtyPair second_pty;
  auto second = publisher(dir, broker.url(), "b", second_pty.path(), {}, "second");
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == 50; }))
      << second->err() << subscriber.messages().size() << " messages\n" << broker.log();
  EXPECT_TRUE(exact_and_in_order(readings_of(subscriber.messages()), 50));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0) << second->err();
  EXPECT_NE(second->err().find("MQTT: 50 readings an earlier run left in " + (dir / "b.spool").string() +
                               " go to the broker first\n"),
            std::string::npos)
      << second->err();
  EXPECT_NE(second->err().find("MQTT: 50 readings published\n"), std::string::npos) << second->err();
}

// A CA, a broker's certificate it signed for localhost, another CA, and a
// password file: made once for the refusals' cases, removed after them.
class Refusals : public ::testing::TestWithParam<struct RefusalCase> {
 protected:
  static void SetUpTestSuite() {
    if (Broker::program().empty()) return;
    files_ = std::make_unique<TempDir>();
    const auto d = files_->path().string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1";
    write_file(*files_ / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string script =
        "set -e; cd " + d + "; exec 2>openssl.log; " +
        "openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj /CN=adcmon-test-ca; " +
        "openssl req -x509" + key + " -keyout other.key -out other.crt -subj /CN=adcmon-other-ca; " +
        "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost; " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile san.ext "
        "-out server.crt; "
        "chmod 644 server.key; "
        "mosquitto_passwd -b -c passwords alice right-password; chmod 644 passwords";
    ASSERT_EQ(std::system(("sh -c '" + script + "' >/dev/null").c_str()), 0) << read_file(*files_ / "openssl.log");
  }
  static void TearDownTestSuite() { files_.reset(); }
  static std::string file(const std::string& name) { return (*files_ / name).string(); }
  static std::unique_ptr<TempDir> files_;
};
std::unique_ptr<TempDir> Refusals::files_;

struct RefusalCase {
  const char* name;
  bool tls;
  const char* ca;           // --mqtt-ca, from the suite's files
  const char* credentials;  // USER:PASSWORD, in a --mqtt-credentials file; nullptr: none
  bool from_environment;    // the same, from ADCMON_MQTT_USERNAME and ADCMON_MQTT_PASSWORD
  int exit;
  const char* message;      // part of the one line that says why
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

TEST_P(Refusals, EndInOneClearLineWithTheirExitCode) {
  NEED_BROKER();
  const auto& c = GetParam();
  TempDir dir;
  BrokerConfig config{file("passwords"), c.tls ? file("server.crt") : "", c.tls ? file("server.key") : "", false};
  Broker broker(dir.path(), config);
  PtyPair pty;
  std::vector<std::string> extra;
  if (c.ca != nullptr) extra.insert(extra.end(), {"--mqtt-ca", file(c.ca)});
  if (c.credentials != nullptr && !c.from_environment) {
    write_file(dir / "credentials", std::string(c.credentials) + "\n");
    extra.insert(extra.end(), {"--mqtt-credentials", (dir / "credentials").string()});
  }
  if (c.from_environment) {
    const std::string text = c.credentials;
    ::setenv("ADCMON_MQTT_USERNAME", text.substr(0, text.find(':')).c_str(), 1);
    ::setenv("ADCMON_MQTT_PASSWORD", text.substr(text.find(':') + 1).c_str(), 1);
  }
  const auto started = std::chrono::steady_clock::now();
  auto adcmon = publisher(dir, broker.url(), "b", pty.path(), extra);
  ::unsetenv("ADCMON_MQTT_USERNAME");
  ::unsetenv("ADCMON_MQTT_PASSWORD");
  if (c.exit == 0) {
    synced(*adcmon, pty);
    ASSERT_TRUE(adcmon->err_contains(c.message)) << adcmon->err();
    pty.write(lines(1, 20));
    std::this_thread::sleep_for(300ms);  // for the port's loop to take them
    adcmon->signal(SIGTERM);
  }
  EXPECT_EQ(adcmon->wait(), c.exit) << adcmon->err();
  const auto err = adcmon->err();
  std::istringstream stream(err);
  std::size_t said = 0;
  for (std::string line; std::getline(stream, line);) {
    if (line.find(c.message) != std::string::npos) {
      ++said;
      if (c.exit != 0) {
        EXPECT_TRUE(line.starts_with("adcmon: MQTT: " + broker.url() + ": ")) << line;
        std::cout << line << "\n";
      }
    }
  }
  EXPECT_EQ(said, 1u) << err;
  if (c.exit != 0) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "it must not retry a refusal";
  } else {
    EXPECT_NE(err.find("MQTT: 20 readings published\n"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"WrongPassword", false, nullptr, "alice:wrong-password", false, 8, "not authorised"},
        RefusalCase{"NoCredentials", false, nullptr, nullptr, false, 8, "not authorised"},
        RefusalCase{"WrongCa", true, "other.crt", "alice:right-password", false, 8, "certificate verify failed"},
        RefusalCase{"RightCaAndPassword", true, "ca.crt", "alice:right-password", true, 0, "publishing to"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Mqtt, AStalledBrokerNeitherSlowsThePortNorGrowsMemoryNorHoldsUpSigterm) {
  NEED_BROKER();
  TempDir dir;
  Broker broker(dir.path());
  PtyPair pty;
  auto adcmon = publisher(dir, broker.url(), "b", pty.path(), {"--raw", "--mqtt-spool-size", "16M"});
  synced(*adcmon, pty);
  ASSERT_TRUE(adcmon->err_contains("MQTT: publishing to")) << adcmon->err();
  pty.write(lines(1, 100));
  ASSERT_TRUE(eventually([&] { return line_count(adcmon->out()) == 100; }));
  const long before = peak_kib(adcmon->pid());

  // It accepts connections still (the kernel does) and answers nothing.
  broker.freeze();
  constexpr std::uint64_t flood = 200'000;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seq = 101; seq <= 100 + flood; seq += 10'000) pty.write(lines(seq, seq + 9'999));
  ASSERT_TRUE(eventually([&] { return line_count(adcmon->out()) == 100 + flood; }, 60s)) << adcmon->err();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long after = peak_kib(adcmon->pid());
  std::cout << "a flood of " << flood << " lines with the broker stalled: " << took.count() << " s; peak memory "
            << before << " KiB before it, " << after << " KiB after\n";
  // The queue to the publisher and its batches in flight are bounded; the
  // spool is on disk.
  EXPECT_LT(after - before, 32 * 1024);

  const auto signalled = std::chrono::steady_clock::now();
  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(), 0) << adcmon->err();
  const std::chrono::duration<double> ending = std::chrono::steady_clock::now() - signalled;
  std::cout << "SIGTERM to exit with the broker stalled: " << ending.count() << " s\n";
  EXPECT_LT(ending, 1s);
  EXPECT_NE(adcmon->err().find("for the next run to send"), std::string::npos) << adcmon->err();
}

TEST(Mqtt, MetricsAreValidPrometheusTextWithTheRunsFigures) {
  NEED_BROKER();
  const std::string promtool = "/usr/bin/promtool";
  if (::access(promtool.c_str(), X_OK) != 0) GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  TempDir dir;
  Broker broker(dir.path());
  PtyPair pty;
  auto adcmon = publisher(dir, broker.url(), "bench-7", pty.path(), {"--web", "0"});
  synced(*adcmon, pty);
  ASSERT_TRUE(adcmon->err_contains("MQTT: publishing to")) << adcmon->err();
  pty.write(lines(1, 50) + "noise\n\r");
  httplib::Client client("127.0.0.1", page_port(*adcmon));
  std::string body;
  ASSERT_TRUE(eventually([&] {
    const auto response = client.Get("/metrics");
    if (!response || response->status != 200) return false;
    body = response->body;
    return body.find("adcmon_mqtt_published_readings_total{board=\"bench-7\"} 50\n") != std::string::npos;
  })) << body;
  for (const char* sample : {"adcmon_readings_total{board=\"bench-7\"} 50\n", "adcmon_bad_lines_total{board=\"bench-7\"} 1\n",
                             "adcmon_last_value{board=\"bench-7\"} 350\n",
                             "adcmon_port_state{board=\"bench-7\",state=\"open\"} 1\n",
                             "adcmon_mqtt_state{board=\"bench-7\",state=\"connected\"} 1\n",
                             "adcmon_spool_readings{board=\"bench-7\"} 0\n"}) {
    EXPECT_NE(body.find(sample), std::string::npos) << sample << body;
  }
  EXPECT_NE(body.find("adcmon_read_bytes_total{board=\"bench-7\"} " +
                      std::to_string(2 + lines(1, 50).size() + 7) + "\n"),
            std::string::npos)
      << body;
  write_file(dir / "metrics.txt", body);
  ChildProcess check({promtool, "check", "metrics"}, dir.path(), "promtool",
                     {Redirect::to_file(0, (dir / "metrics.txt").string())});
  EXPECT_EQ(check.wait(), 0) << check.out() << check.err() << body;
  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(), 0) << adcmon->err();
}

TEST(Mqtt, FromMqttServesTheRemoteBoardsReadingsAndPage) {
  NEED_BROKER();
  TempDir dir;
  Broker broker(dir.path());
  ChildProcess viewer({ADCMON_PATH, "--from-mqtt", broker.url(), "--name", "far", "--web", "0"}, dir.path(), "viewer");
  ASSERT_TRUE(viewer.err_contains("MQTT: reading adcstream/far/ from " + broker.url())) << viewer.err();
  PtyPair pty;
  auto adcmon = publisher(dir, broker.url(), "far", pty.path());
  synced(*adcmon, pty);
  pty.write(lines(1, 200));
  ASSERT_TRUE(eventually([&] { return line_count(viewer.out()) == 200; })) << viewer.err();
  EXPECT_EQ(viewer.out(), [] {
    std::string text;
    for (std::uint64_t seq = 1; seq <= 200; ++seq) text += std::to_string(value_of(seq)) + "\n";
    return text;
  }());

  httplib::Client client("127.0.0.1", page_port(viewer));
  const auto readings = client.Get("/readings.json");
  ASSERT_TRUE(readings);
  const std::regex reading(R"re(\{"seq":(\d+),"time":"[^"]*","value":(\d+),)re");
  std::uint64_t seq = 0;
  for (std::sregex_iterator it(readings->body.begin(), readings->body.end(), reading), end; it != end; ++it) {
    ++seq;
    EXPECT_EQ(std::stoull((*it)[1]), seq);
    EXPECT_EQ(std::stoul((*it)[2]), value_of(seq));
  }
  EXPECT_EQ(seq, 200u);
  ASSERT_TRUE(eventually([&] {
    const auto status = client.Get("/status.json");
    return status && status->body.find("\"port\":\"open\"") != std::string::npos;
  }));
  // The board goes away: the page says so, from the retained status.
  adcmon->signal(SIGTERM);
  EXPECT_EQ(adcmon->wait(), 0) << adcmon->err();
  EXPECT_TRUE(eventually([&] {
    const auto status = client.Get("/status.json");
    return status && status->body.find("\"port\":\"closed\"") != std::string::npos;
  }));
  viewer.signal(SIGINT);
  EXPECT_EQ(viewer.wait(), 0) << viewer.err();
  EXPECT_NE(viewer.err().find("adcmon: 200 readings from adcstream/far/\n"), std::string::npos) << viewer.err();
}


// The broker's name goes to a name server that takes the queries and never
// answers (silent_dns: its own namespaces, a resolver that waits 30 s): the
// lookup hangs, and a stop must not wait for it. The readings it could not
// send stay in the spool for the next run, and the CSV has them all.
struct LookupCase {
  const char* name;
  bool from_mqtt;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class HangingLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HangingLookup, SigtermEndsTheRunWithinASecondAndLosesNothing) {
  const auto& c = GetParam();
  TempDir dir;
  ChildProcess probe({SILENT_DNS_PATH, "true"}, dir.path(), "probe");
  const int probed = probe.wait();
  if (probed == 77) GTEST_SKIP() << "no namespaces here: " << probe.err();
  ASSERT_EQ(probed, 0) << probe.err();

  const std::string url = "mqtt://broker.invalid-name.test:1883";
  const std::string spool = (dir / "b.spool").string();
  const std::string csv = (dir / "b.csv").string();
  PtyPair pty;
  std::unique_ptr<ChildProcess> adcmon;
  if (c.from_mqtt) {
    adcmon = std::make_unique<ChildProcess>(
        std::vector<std::string>{SILENT_DNS_PATH, ADCMON_PATH, "--from-mqtt", url, "--name", "far"}, dir.path(),
        "adcmon");
  } else {
    adcmon = std::make_unique<ChildProcess>(
        std::vector<std::string>{SILENT_DNS_PATH, ADCMON_PATH, "--mqtt", url, "--name", "b", "--mqtt-spool", spool,
                                 "--csv", csv, "--quiet", pty.path()},
        dir.path(), "adcmon");
    synced(*adcmon, pty);
    pty.write(lines(1, 50));
    ASSERT_TRUE(eventually([&] { return line_count(read_file(csv)) == 51; })) << adcmon->err();
  }
  std::this_thread::sleep_for(2s);
  // Still looking the name up: neither connected nor given up.
  for (const char* said : {"MQTT: publishing to", "MQTT: reading adcstream", "cannot reach", "readings"}) {
    ASSERT_EQ(adcmon->err().find(said), std::string::npos) << adcmon->err();
  }
  // Said while it still waits, once, with what it does meanwhile; the stop comes during the wait.
  ASSERT_TRUE(adcmon->err_contains("MQTT: cannot reach " + url +
                                   " (the name lookup of broker.invalid-name.test has had no answer for 5 s); " +
                                   (c.from_mqtt ? "still waiting for the lookup\n"
                                                : "keeping readings in the spool " + spool)))
      << adcmon->err();

  const auto signalled = std::chrono::steady_clock::now();
  adcmon->signal(SIGTERM);
  const int code = adcmon->wait();
  const std::chrono::duration<double> ending = std::chrono::steady_clock::now() - signalled;
  std::cout << "SIGTERM to exit with the broker's name lookup hanging: " << ending.count() << " s\n";
  EXPECT_EQ(code, 0) << adcmon->err();
  EXPECT_LT(ending, 1s);
  const auto err = adcmon->err();
  EXPECT_EQ(occurrences(err, "cannot reach"), 1u) << err;
  if (c.from_mqtt) {
    EXPECT_NE(err.find("adcmon: 0 readings from adcstream/far/\n"), std::string::npos) << err;
    return;
  }
  EXPECT_NE(err.find("MQTT: 0 readings published, 50 left in the spool " + spool + " for the next run to send\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(csv).substr(0, 21), "time,seq,value,volts\n");
  EXPECT_EQ(line_count(read_file(csv)), 51u);

  if (Broker::program().empty()) return;  // the rest needs a broker
  Broker broker(dir.path());
  Subscriber subscriber(broker.port(), "adcstream/#");
  ASSERT_TRUE(eventually([&] { return subscriber.connected(); }));
  PtyPair next_pty;
  auto next = publisher(dir, broker.url(), "b", next_pty.path(), {}, "next");
  ASSERT_TRUE(eventually([&] { return distinct(readings_of(subscriber.messages())).size() == 50; })) << next->err();
  EXPECT_TRUE(exact_and_in_order(readings_of(subscriber.messages()), 50));
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0) << next->err();
}

INSTANTIATE_TEST_SUITE_P(Cases, HangingLookup,
                         ::testing::Values(LookupCase{"Publishing", false}, LookupCase{"FromMqtt", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace adcmon::testing
