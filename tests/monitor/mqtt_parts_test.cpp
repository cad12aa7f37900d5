// adcmon's MQTT parts without a broker: the broker's URL and the spool's
// size as the command line takes them, board names, credentials, the spool
// file (order, a full ring, a restart, a new size, damage, a second run on
// it), the batches' JSON both ways, and /metrics' text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>

#include "exit_codes.h"
#include "mqtt/credentials.h"
#include "mqtt/payload.h"
#include "mqtt/spool.h"
#include "mqtt/url.h"
#include "support/child_process.h"
#include "web/feed.h"
#include "web/metrics.h"

namespace adcmon::mqtt {
namespace {

using adcmon::testing::TempDir;
using adcmon::testing::write_file;

struct UrlCase {
  const char* text;
  std::optional<BrokerUrl> url;
  const char* why = "";  // part of the reason, for a refusal
};

class BrokerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrls, AreParsedOrRefusedWithAReason) {
  std::string why;
  const auto url = parse_url(GetParam().text, why);
  EXPECT_EQ(url, GetParam().url) << GetParam().text;
  if (!GetParam().url) {
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerUrls,
    ::testing::Values(UrlCase{"mqtt://localhost", BrokerUrl{"localhost", 1883, false}},
                      UrlCase{"mqtt://localhost/", BrokerUrl{"localhost", 1883, false}},
                      UrlCase{"mqtts://broker.lab:8884", BrokerUrl{"broker.lab", 8884, true}},
                      UrlCase{"mqtts://broker.lab", BrokerUrl{"broker.lab", 8883, true}},
                      UrlCase{"mqtt://[::1]:1884", BrokerUrl{"::1", 1884, false}},
                      UrlCase{"mqtt://[::1]", BrokerUrl{"::1", 1883, false}},
                      UrlCase{"mqtt://10.0.0.2:65535", BrokerUrl{"10.0.0.2", 65535, false}},
                      UrlCase{"http://localhost", std::nullopt, "mqtt://"},
                      UrlCase{"localhost:1883", std::nullopt, "mqtt://"},
                      UrlCase{"mqtt://", std::nullopt, "no host"},
                      UrlCase{"mqtt://:1883", std::nullopt, "no host"},
                      UrlCase{"mqtt://alice:secret@localhost", std::nullopt, "--mqtt-credentials"},
                      UrlCase{"mqtt://alice@localhost", std::nullopt, "ps shows them"},
                      UrlCase{"mqtt://localhost:0", std::nullopt, "1 to 65535"},
                      UrlCase{"mqtt://localhost:65536", std::nullopt, "1 to 65535"},
                      UrlCase{"mqtt://localhost:", std::nullopt, "port"},
                      UrlCase{"mqtt://localhost:+1", std::nullopt, "port"},
                      UrlCase{"mqtt://::1:1883", std::nullopt, "brackets"},
                      UrlCase{"mqtt://[::1:1883", std::nullopt, "bracket"},
                      UrlCase{"mqtt://[::1]:", std::nullopt, "port"},
                      UrlCase{"mqtt://localhost/adcstream", std::nullopt, "no path"},
                      UrlCase{"mqtt://local host", std::nullopt, "host"}));

TEST(BrokerUrls, PrintWithTheirPortAndBrackets) {
  EXPECT_EQ(to_string({"::1", 1883, false}), "mqtt://[::1]:1883");
  EXPECT_EQ(to_string({"lab", 8883, true}), "mqtts://lab:8883");
}

TEST(SpoolSizes, TakeBinaryMultiplesWithinTheLimit) {
  EXPECT_EQ(parse_size("4096", 1ull << 40), 4096u);
  EXPECT_EQ(parse_size("4K", 1ull << 40), 4096u);
  EXPECT_EQ(parse_size("64M", 1ull << 40), 64ull << 20);
  EXPECT_EQ(parse_size("1024G", 1ull << 40), 1ull << 40);
  for (const char* bad : {"", "K", "1025G", "-1", "1.5M", "4KB", "99999999999999", "0x10"}) {
    EXPECT_EQ(parse_size(bad, 1ull << 40), std::nullopt) << bad;
  }
}

TEST(BoardNames, AreOneTopicLevelAndDefaultToTheDevicesName) {
  EXPECT_TRUE(valid_board_name("bench-3.left_A"));
  for (const char* bad : {"", "a/b", "a+b", "#", "a b", "ü"}) EXPECT_FALSE(valid_board_name(bad)) << bad;
  EXPECT_FALSE(valid_board_name(std::string(65, 'a')));
  // A pty has no serial number in /sys: its path under /dev stands in.
  EXPECT_EQ(default_board_name("/dev/pts/7"), "pts-7");
  EXPECT_EQ(default_board_name("/no/such/tty+1"), "tty_1");
  EXPECT_TRUE(valid_board_name(default_board_name("/dev/" + std::string(100, 'x'))));
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ADCMON_MQTT_USERNAME");
    ::unsetenv("ADCMON_MQTT_PASSWORD");
  }
  void TearDown() override { SetUp(); }
  TempDir dir;
};

TEST_F(CredentialsTest, ComeFromTheFileElseTheEnvironment) {
  write_file(dir / "c", "alice:s3cr:et\n");
  const auto from_file = load_credentials((dir / "c").string());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->username, "alice");
  EXPECT_EQ(from_file->password, "s3cr:et");  // only the first colon splits

  EXPECT_FALSE(load_credentials(""));
  ::setenv("ADCMON_MQTT_USERNAME", "bob", 1);
  ::setenv("ADCMON_MQTT_PASSWORD", "pw", 1);
  const auto from_env = load_credentials("");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->username, "bob");
  EXPECT_EQ(from_env->password, "pw");
}

TEST_F(CredentialsTest, AWrongFileOrAPasswordAloneIsAUsageError) {
  write_file(dir / "two", "a:b\nc:d\n");
  write_file(dir / "none", "justaname\n");
  write_file(dir / "nouser", ":pw\n");
  for (const auto& path : {dir / "two", dir / "none", dir / "nouser", dir / "missing", dir.path()}) {
    try {
      load_credentials(path.string());
      ADD_FAILURE() << path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code(), Exit::usage);
      EXPECT_NE(std::string(failure.what()).find("--mqtt-credentials"), std::string::npos) << failure.what();
    }
  }
  ::setenv("ADCMON_MQTT_PASSWORD", "pw", 1);
  EXPECT_THROW(load_credentials(""), Failure);
}

SpoolRecord record(std::uint64_t seq) { return {7, seq, static_cast<std::int64_t>(seq) * 1000, static_cast<std::uint16_t>(seq % 3277)}; }

std::vector<SpoolRecord> all_of(const Spool& spool) {
  std::vector<SpoolRecord> out(spool.size());
  EXPECT_EQ(spool.read(spool.head(), out), out.size());
  return out;
}

std::vector<SpoolRecord> records(std::uint64_t first, std::uint64_t last) {
  std::vector<SpoolRecord> out;
  for (auto seq = first; seq <= last; ++seq) out.push_back(record(seq));
  return out;
}

// 4 KiB: the header and 126 records.
constexpr std::uint64_t small = 4096;
constexpr std::uint64_t small_capacity = (small - Spool::header_bytes) / Spool::record_bytes;

class SpoolTest : public ::testing::Test {
 protected:
  std::string path() const { return (dir / "sub" / "b.spool").string(); }
  TempDir dir;
};

TEST_F(SpoolTest, KeepsOrderAcrossTheRingsEndAndRefusesWhenFull) {
  auto spool = Spool::open(path(), small);
  ASSERT_EQ(spool.capacity(), small_capacity);
  std::uint64_t next = 1;
  // Round after round, released partly, so that the ring wraps at every offset.
  for (int round = 0; round < 10; ++round) {
    while (spool.append(record(next))) ++next;
    EXPECT_TRUE(spool.full());
    spool.flush();
    const auto kept = all_of(spool);
    ASSERT_EQ(kept, records(next - small_capacity, next - 1));
    spool.release(spool.head() + 37 + static_cast<std::uint64_t>(round));
    EXPECT_EQ(spool.size(), small_capacity - 37 - static_cast<std::uint64_t>(round));
  }
  EXPECT_EQ(std::filesystem::file_size(path()), small - (small - Spool::header_bytes) % Spool::record_bytes);
}

TEST_F(SpoolTest, OnlyFlushedRecordsAreReadAndAReleasePastTheEndStopsThere) {
  auto spool = Spool::open(path(), small);
  spool.append(record(1));
  spool.flush();
  spool.append(record(2));
  std::vector<SpoolRecord> out(4);
  EXPECT_EQ(spool.read(spool.head(), out), 1u);
  spool.flush();
  spool.release(99);
  EXPECT_EQ(spool.head(), 2u);
  EXPECT_EQ(spool.size(), 0u);
}

TEST_F(SpoolTest, WhatARunLeavesTheNextFindsInOrder) {
  {
    auto spool = Spool::open(path(), small);
    for (std::uint64_t seq = 1; seq <= 100; ++seq) spool.append(record(seq));
    spool.flush();
    spool.release(spool.head() + 40);
    spool.append(record(101));  // never flushed: a run killed here has not kept it
  }
  const auto spool = Spool::open(path(), small);
  EXPECT_EQ(all_of(spool), records(41, 100));
  EXPECT_EQ(spool.dropped_at_open(), 0u);
}

TEST_F(SpoolTest, ANewSizeKeepsTheOldestThatFitAndCountsTheRest) {
  {
    auto spool = Spool::open(path(), 16384);
    for (std::uint64_t seq = 1; seq <= 300; ++seq) spool.append(record(seq));
    spool.flush();
    spool.release(spool.head() + 10);
  }
  {
    const auto smaller = Spool::open(path(), small);
    EXPECT_EQ(smaller.capacity(), small_capacity);
    EXPECT_EQ(all_of(smaller), records(11, 10 + small_capacity));
    EXPECT_EQ(smaller.dropped_at_open(), 290 - small_capacity);
  }
  const auto larger = Spool::open(path(), 1 << 20);
  EXPECT_EQ(all_of(larger), records(11, 10 + small_capacity));
  EXPECT_EQ(larger.dropped_at_open(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path() + ".resize"));
}

TEST_F(SpoolTest, ASecondRunOnTheSameSpoolIsRefused) {
  const auto first = Spool::open(path(), small);
  try {
    Spool::open(path(), small);
    ADD_FAILURE() << "opened twice";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), Exit::in_use);
    EXPECT_NE(std::string(failure.what()).find("in use by another adcmon"), std::string::npos) << failure.what();
  }
}

// Bytes changed at `offset` of a spool that holds readings.
class DamagedSpool : public SpoolTest, public ::testing::WithParamInterface<std::pair<std::uint64_t, const char*>> {};

TEST_P(DamagedSpool, IsRefusedNamingTheFile) {
  {
    auto spool = Spool::open(path(), small);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) spool.append(record(seq));
    spool.flush();
  }
  {
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(GetParam().first));
    file.put('\x5a');
  }
  try {
    auto spool = Spool::open(path(), small);
    all_of(spool);
    ADD_FAILURE() << "a damaged spool was read";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), Exit::output_error);
    EXPECT_NE(std::string(failure.what()).find(path()), std::string::npos) << failure.what();
    EXPECT_NE(std::string(failure.what()).find(GetParam().second), std::string::npos) << failure.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, DamagedSpool,
                         ::testing::Values(std::pair<std::uint64_t, const char*>{0, "not an adcmon spool"},
                                           std::pair<std::uint64_t, const char*>{24, "damaged"},
                                           std::pair<std::uint64_t, const char*>{Spool::header_bytes + 2 * 32 + 9,
                                                                                 "record 2 is damaged"}));

TEST_F(SpoolTest, AFileThatIsNotOneIsRefused) {
  std::filesystem::create_directories(dir / "sub");
  write_file(path(), "time,seq,value,volts\n");
  EXPECT_THROW(Spool::open(path(), small), Failure);
  EXPECT_EQ(testing::read_file(path()), "time,seq,value,volts\n");  // left as it was
}

TEST(Batches, RoundTripAndRefuseWhatIsNotOne) {
  const std::vector<SpoolRecord> sent = {{5, 1, 1700000000000001, 0}, {5, 2, -3, 65535}};
  std::string text;
  append_batch(text, sent);
  EXPECT_EQ(text, R"({"run":5,"readings":[[1,1700000000000001,0],[2,-3,65535]]})");
  std::string why;
  const auto back = parse_batch(text, 10, why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->run, 5u);
  EXPECT_EQ(back->readings, sent);

  for (const char* bad : {"", "[]", "{\"run\":1}", R"({"run":-1,"readings":[]})", R"({"run":1,"readings":[[1,2]]})",
                          R"({"run":1,"readings":[[1,2,65536]]})", R"({"run":1,"readings":[[1,2,"3"]]})",
                          R"({"run":1,"readings":[[1,2,3],[4,5,6],[7,8,9]]})", "{\"run\":1,\"readings\":[[1,2,3]"}) {
    EXPECT_FALSE(parse_batch(bad, 2, why)) << bad;
  }
}

TEST(Statuses, RoundTripWithTheirFigures) {
  StatusFigures status{true, 9, "/dev/ttyACM0", "open", 1234, 160.04, 2, 1, 3, 4, 128, 4032};
  const auto text = status_json(status);
  EXPECT_NE(text.find(R"("state":"online")"), std::string::npos) << text;
  status.rate = 160.0;  // sent to a tenth
  EXPECT_EQ(parse_status(text), status);
  EXPECT_EQ(parse_status(offline_json(9))->online, false);
  EXPECT_EQ(parse_status(offline_json(9))->run, 9u);
  EXPECT_FALSE(parse_status("{\"readings\":3}"));
  EXPECT_FALSE(parse_status("offline"));
  // A device's name that is not UTF-8 still makes JSON.
  status.device = "/dev/\xff";
  EXPECT_TRUE(parse_status(status_json(status)));
}

TEST(Metrics, AreOneSampleALineWithTheBoardsLabel) {
  Telemetry telemetry;
  telemetry.readings = 1234;
  telemetry.bytes = 6170;
  telemetry.port = static_cast<int>(web::PortState::waiting);
  telemetry.mqtt = MqttState::connected;
  telemetry.spool_capacity = 4032;
  web::MetricsSource source{&telemetry, "bench-1", 3.3, true, true};
  auto text = web::metrics_text(source);
  EXPECT_NE(text.find("adcmon_readings_total{board=\"bench-1\"} 1234\n"), std::string::npos) << text;
  EXPECT_NE(text.find("adcmon_read_bytes_total{board=\"bench-1\"} 6170\n"), std::string::npos);
  EXPECT_NE(text.find("adcmon_port_state{board=\"bench-1\",state=\"waiting\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("adcmon_port_state{board=\"bench-1\",state=\"open\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("adcmon_mqtt_state{board=\"bench-1\",state=\"connected\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("adcmon_spool_capacity_bytes{board=\"bench-1\"} 4032\n"), std::string::npos);
  // No last value before the first reading; then the value and its volts.
  EXPECT_EQ(text.find("adcmon_last_value"), std::string::npos);
  telemetry.last = 1638;
  text = web::metrics_text(source);
  EXPECT_NE(text.find("adcmon_last_value{board=\"bench-1\"} 1638\n"), std::string::npos);
  EXPECT_NE(text.find("adcmon_last_volts{board=\"bench-1\"} 1.65\n"), std::string::npos);
  // Without MQTT, nothing of it.
  source.spool = source.mqtt = false;
  text = web::metrics_text(source);
  EXPECT_EQ(text.find("mqtt"), std::string::npos);
  EXPECT_EQ(text.find("spool"), std::string::npos);
  // Every line a comment or NAME{LABELS} VALUE.
  const std::regex line(R"((# (HELP|TYPE) adcmon_\w+ .+)|(adcmon_\w+\{board="bench-1"(,state="\w+")?\} [-0-9.e+]+))");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace adcmon::mqtt
