// The web page's parts without a server: the --web address, the queue from
// the port's loop, the feed's history and the JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "support/child_process.h"
#include "web/endpoint.h"
#include "web/feed.h"
#include "web/json.h"
#include "web/spsc_queue.h"

namespace adcmon::web {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct EndpointCase {
  const char* text;
  std::optional<Endpoint> expected;
};

std::ostream& operator<<(std::ostream& out, const EndpointCase& c) { return out << '"' << c.text << '"'; }

class ParsesEndpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ParsesEndpoint, AsHostAndPort) {
  const auto parsed = parse_endpoint(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().expected.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->host, GetParam().expected->host);
  EXPECT_EQ(parsed->port, GetParam().expected->port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParsesEndpoint,
    ::testing::Values(EndpointCase{"8080", Endpoint{"127.0.0.1", 8080}},
                      EndpointCase{"0", Endpoint{"127.0.0.1", 0}},
                      EndpointCase{"0.0.0.0:8080", Endpoint{"0.0.0.0", 8080}},
                      EndpointCase{"localhost:65535", Endpoint{"localhost", 65535}},
                      EndpointCase{"[::1]:80", Endpoint{"::1", 80}},
                      EndpointCase{"", std::nullopt}, EndpointCase{":8080", std::nullopt},
                      EndpointCase{"host:", std::nullopt}, EndpointCase{"65536", std::nullopt},
                      EndpointCase{"80x", std::nullopt}, EndpointCase{"-1", std::nullopt},
                      EndpointCase{"::1:80", std::nullopt}, EndpointCase{"[::1]80", std::nullopt},
                      EndpointCase{"[localhost]:80", std::nullopt}, EndpointCase{"a b:80", std::nullopt}));

TEST(Url, PutsIpv6InBrackets) {
  EXPECT_EQ(url({"127.0.0.1", 8080}), "http://127.0.0.1:8080/");
  EXPECT_EQ(url({"::1", 80}), "http://[::1]:80/");
}

struct HostCase {
  const char* host;
  const char* bound;  // the host --web gave
  const char* local_ip;
  bool ours;
};

std::ostream& operator<<(std::ostream& out, const HostCase& c) {
  return out << '"' << c.host << "\" bound to " << c.bound << " via " << c.local_ip;
}

class NamesThisServer : public ::testing::TestWithParam<HostCase> {};

TEST_P(NamesThisServer, ByItsAddressOrLoopbackWithThePort) {
  EXPECT_EQ(names_this_server(GetParam().host, {GetParam().bound, 8080}, GetParam().local_ip), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, NamesThisServer,
    ::testing::Values(HostCase{"127.0.0.1:8080", "127.0.0.1", "127.0.0.1", true},
                      HostCase{"LOCALHOST:8080", "127.0.0.1", "127.0.0.1", true},
                      HostCase{"[::1]:8080", "127.0.0.1", "127.0.0.1", true},
                      HostCase{"[::1]:8080", "::1", "::1", true},
                      // The network's way in: the address the connection came to, or the name given.
                      HostCase{"192.168.1.5:8080", "0.0.0.0", "192.168.1.5", true},
                      HostCase{"192.168.1.5:8080", "0.0.0.0", "::ffff:192.168.1.5", true},
                      HostCase{"[fe80::1]:8080", "::", "fe80::1", true},
                      HostCase{"Bench-PC:8080", "bench-pc", "192.168.1.5", true},
                      HostCase{"attacker.example:8080", "0.0.0.0", "192.168.1.5", false},
                      HostCase{"192.168.1.6:8080", "0.0.0.0", "192.168.1.5", false},
                      HostCase{"localhost.attacker.example:8080", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"127.0.0.1:8081", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"127.0.0.1:08080x", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"127.0.0.1", "127.0.0.1", "127.0.0.1", false},  // port 80, not 8080
                      HostCase{"127.0.0.1:", "127.0.0.1", "127.0.0.1", false},
                      HostCase{":8080", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"::1:8080", "::1", "::1", false},  // IPv6 needs brackets
                      HostCase{"[127.0.0.1]:8080", "127.0.0.1", "127.0.0.1", false},
                      HostCase{"[::1]x8080", "::1", "::1", false},
                      HostCase{"127.0.0.1:8080:8080", "127.0.0.1", "127.0.0.1", false}));

TEST(NamesThisServer, LeavesThePortOutOnlyForPort80) {
  EXPECT_TRUE(names_this_server("localhost", {"127.0.0.1", 80}, "127.0.0.1"));
  EXPECT_TRUE(names_this_server("[::1]", {"::1", 80}, "::1"));
  EXPECT_TRUE(names_this_server("localhost:80", {"127.0.0.1", 80}, "127.0.0.1"));
}

TEST(SpscQueue, RefusesWhenFullAndKeepsOrderAcrossThreads) {
  SpscQueue<std::uint64_t> queue(1000);
  EXPECT_EQ(queue.capacity(), 1024u);
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(queue.try_push(i));
  EXPECT_FALSE(queue.try_push(1024));
  EXPECT_EQ(queue.drain([](std::uint64_t) {}), 1024u);

  constexpr std::uint64_t total = 2'000'000;
  std::jthread producer([&] {
    for (std::uint64_t i = 0; i < total;) {
      if (queue.try_push(i)) ++i;
    }
  });
  std::uint64_t next = 0;
  bool in_order = true;
  while (next < total) {
    queue.drain([&](std::uint64_t item) { in_order = in_order && item == next++; });
  }
  EXPECT_TRUE(in_order);
}

Reading reading(std::uint64_t seq, std::uint16_t value) {
  return {seq, std::chrono::system_clock::time_point(1'797'000'000s + std::chrono::milliseconds(seq)), value};
}

class FeedOfTen : public ::testing::Test {
 protected:
  void add(std::uint64_t from, std::uint64_t to) {
    for (auto seq = from; seq <= to; ++seq) feed_.add(Clock::now(), reading(seq, static_cast<std::uint16_t>(seq * 3)));
    ASSERT_TRUE(eventually([&] { return feed_.newest() == to; }));
  }
  static std::vector<std::uint64_t> seqs(const Feed::Slice& slice) {
    std::vector<std::uint64_t> out;
    for (const auto& r : slice.readings) out.push_back(r.seq);
    return out;
  }
  Feed feed_{10};
};

TEST_F(FeedOfTen, GivesTheReadingsAfterASeqUpToALimit) {
  add(1, 6);
  EXPECT_EQ(seqs(feed_.after(0, 100)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seqs(feed_.after(2, 3)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(feed_.after(6, 100).readings.empty());
  EXPECT_TRUE(feed_.after(600, 100).readings.empty());
  EXPECT_EQ(feed_.after(0, 1).readings[0].value, 3);
}

TEST_F(FeedOfTen, SaysHowManyAreNoLongerKept) {
  add(1, 25);
  const auto slice = feed_.after(3, 100);
  EXPECT_EQ(seqs(slice).front(), 16u);
  EXPECT_EQ(slice.skipped, 12u);  // 4 to 15
  EXPECT_EQ(feed_.after(15, 100).skipped, 0u);
}

struct BeforeCase {
  std::uint64_t seq;
  std::size_t limit;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
};

std::ostream& operator<<(std::ostream& out, const BeforeCase& c) { return out << c.limit << " before " << c.seq; }

class FeedOfTenBefore : public FeedOfTen, public ::testing::WithParamInterface<BeforeCase> {};

// 16 to 25 kept: a page starts with the newest, then asks below its oldest.
TEST_P(FeedOfTenBefore, GivesTheNewestBelowASeq) {
  add(1, 25);
  const auto span = feed_.before(GetParam().seq, GetParam().limit);
  ASSERT_EQ(span.has_value(), GetParam().span.has_value());
  if (span) {
    EXPECT_EQ(std::pair(span->first, span->last), *GetParam().span);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedOfTenBefore,
    ::testing::Values(BeforeCase{26, 3, std::pair(23, 25)},          // the newest
                      BeforeCase{1000, 3, std::pair(23, 25)},        // beyond the newest: the same
                      BeforeCase{20, 2, std::pair(18, 19)},          // below a seq kept
                      BeforeCase{20, 100, std::pair(16, 19)},        // no further than the oldest kept
                      BeforeCase{16, 5, std::nullopt},               // nothing kept below the oldest
                      BeforeCase{3, 5, std::nullopt},                // nor below one no longer kept
                      BeforeCase{26, 0, std::nullopt}));

TEST_F(FeedOfTen, MarksTheFirstReadingAfterThePortWasGone) {
  add(1, 2);
  feed_.set_port(PortState::waiting);
  feed_.set_port(PortState::open);
  add(3, 4);
  const auto slice = feed_.after(0, 100);
  ASSERT_EQ(slice.readings.size(), 4u);
  EXPECT_FALSE(slice.readings[1].after_gap);
  EXPECT_TRUE(slice.readings[2].after_gap);
  EXPECT_FALSE(slice.readings[3].after_gap);
}

// The port's loop ends and the server closes the feed at once: what was
// handed over last is still told, or a page would show the port open.
TEST(Feed, TakesWhatWasHandedOverLastAtItsClose) {
  Feed feed(10);
  feed.set_port(PortState::open);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) feed.add(Clock::now(), reading(seq, 5));
  feed.set_port(PortState::closed);
  feed.close();
  EXPECT_EQ(feed.newest(), 3u);
  EXPECT_EQ(feed.status().status.port, PortState::closed);
  EXPECT_EQ(feed.status().status.readings, 3u);
}

TEST_F(FeedOfTen, StatusHasTheTerminalsFigures) {
  feed_.set_port(PortState::waiting);
  feed_.set_bad_lines(7);
  add(1, 4);  // values 3, 6, 9, 12
  ASSERT_TRUE(eventually([&] { return feed_.status().status.readings == 4; }));
  const auto status = feed_.status().status;
  EXPECT_EQ(status.port, PortState::waiting);
  EXPECT_EQ(status.bad_lines, 7u);
  EXPECT_EQ(status.oldest, 1u);
  EXPECT_EQ(status.last, 12);
  EXPECT_EQ(status.min, 3);
  EXPECT_EQ(status.max, 12);
  EXPECT_DOUBLE_EQ(status.mean, 7.5);
}

TEST_F(FeedOfTen, WaitEndsWithAReadingOrTheClose) {
  add(1, 1);
  const auto version = feed_.status().version;
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    feed_.add(Clock::now(), reading(2, 1));
  });
  feed_.wait(1, version, 60s);
  EXPECT_EQ(feed_.newest(), 2u);

  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    feed_.close();
  });
  feed_.wait(2, feed_.status().version, 60s);
  EXPECT_TRUE(feed_.closed());
}

TEST(Json, ReadingAndStatus) {
  std::string out;
  append_json(out, {reading(1, 1638), reading(2, 0)}, 3.3);
  EXPECT_EQ(out,
            R"([{"seq":1,"time":"2026-12-11T14:40:00.001000Z","value":1638,"volts":1.6500},)"
            R"({"seq":2,"time":"2026-12-11T14:40:00.002000Z","value":0,"volts":0.0000}])");

  out.clear();
  auto after_gap = reading(3, 7);
  after_gap.after_gap = true;
  append_json(out, after_gap, 3.3);
  EXPECT_EQ(out, R"({"seq":3,"time":"2026-12-11T14:40:00.003000Z","value":7,"volts":0.0071,"gap":true})");

  const Capture capture{"/dev/odd\"name\\\n", 3.3, std::chrono::system_clock::time_point(1'797'000'000s)};
  const auto empty = status_json(Status{}, capture);
  EXPECT_NE(empty.find(R"("device":"/dev/odd\"name\\\u000a")"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("last":null,"volts":null,"min":null)"), std::string::npos) << empty;
  EXPECT_NE(empty.find(R"("full_scale":3276,"full_scale_volts":3.3000)"), std::string::npos) << empty;
}

}  // namespace
}  // namespace adcmon::web
