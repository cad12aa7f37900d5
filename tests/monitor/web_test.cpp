// adcmon --web as a process on a pty that the test makes, seen through its
// HTTP endpoints: catch-up then live for pages that come early or late, a
// page that stops reading, the CSV download, clients that are slow to send a
// request, the Host a request must name, and what is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/pty_pair.h"
#include "unique_fd.h"

namespace adcmon::testing {
namespace {

struct Reading {
  std::uint64_t seq;
  unsigned value;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& r) { return out << r.seq << ':' << r.value; }

// The readings in JSON text, in the order they appear.
std::vector<Reading> readings_in(const std::string& json) {
  static const std::regex reading(R"re(\{"seq":(\d+),"time":"[^"]*","value":(\d+),)re");
  std::vector<Reading> out;
  for (std::sregex_iterator it(json.begin(), json.end(), reading), end; it != end; ++it) {
    out.push_back({std::stoull((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2]))});
  }
  return out;
}

std::vector<Reading> expected(std::uint64_t first, std::uint64_t last) {
  std::vector<Reading> out;
  for (auto seq = first; seq <= last; ++seq) out.push_back({seq, static_cast<unsigned>(seq * 7 % 3277)});
  return out;
}

// The lines for readings first..last, as the firmware sends them.
std::string lines(std::uint64_t first, std::uint64_t last) {
  std::string text;
  for (const auto& r : expected(first, last)) text += std::to_string(r.value) + "\n\r";
  return text;
}

// A page's event stream, read on a thread of its own.
class EventStream {
 public:
  EventStream(int port, const std::string& path) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::jthread([this, path] {
      client_.Get(path, [this](const char* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        text_.append(data, length);
        return true;
      });
    });
  }
  ~EventStream() { client_.stop(); }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  std::vector<Reading> readings() const {
    std::lock_guard lock(mutex_);
    std::vector<Reading> out;
    std::istringstream events(text_);
    for (std::string line; std::getline(events, line);) {
      if (line.starts_with("data: [")) {
        for (const auto& r : readings_in(line)) out.push_back(r);
      }
    }
    return out;
  }

 private:
  httplib::Client client_;
  mutable std::mutex mutex_;
  std::string text_;
  std::jthread thread_;
};

// A raw connection, for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool send(const std::string& bytes) const {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The response's first line, or what came before the server closed.
  std::string status_line() const {
    std::string text;
    char c = 0;
    while (text.size() < 200 && ::recv(fd_.get(), &c, 1, 0) == 1 && c != '\r') text += c;
    return text;
  }
  // All that comes until the server closes (at most 1 MB).
  std::string rest() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < 1'000'000 && (n = ::recv(fd_.get(), buffer, sizeof buffer, 0)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Whether the server has closed the connection (after any response), waiting up to `limit`.
  bool closed_by(std::chrono::steady_clock::time_point limit) const {
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
  }

 private:
  posix::UniqueFd fd_;
  bool connected_ = false;
};

class WebOnPty : public ::testing::Test {
 protected:
  // The page is asked for at 127.0.0.1 whatever `web` binds.
  void start(std::vector<std::string> args = {}, const std::string& web = "127.0.0.1:0", std::string device = {}) {
    if (device.empty()) device = pty_.path();
    args.insert(args.begin(), {ADCMON_PATH, "--web", web, "--quiet"});
    args.push_back(device);
    adcmon_ = std::make_unique<ChildProcess>(args, dir_.path(), "adcmon");
    ASSERT_TRUE(adcmon_->err_contains("reading " + device)) << adcmon_->err();
    std::smatch url;
    const auto err = adcmon_->err();
    ASSERT_TRUE(std::regex_search(err, url, std::regex(R"(adcmon: page at http://\S+:(\d+)/\n)"))) << err;
    port_ = std::stoi(url[1]);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    pty_.write("\n\r");  // the first line may be cut, and is never taken
  }
  std::string get(const std::string& path) {
    const auto result = client_->Get(path);
    EXPECT_TRUE(result) << path;
    if (!result) return {};
    EXPECT_EQ(result->status, 200) << path << ": " << result->body;
    return result->body;
  }
  // "{host}" in `text` as the Host a browser on this machine sends, "{port}"
  // the page's port and "{other}" another.
  std::string with_host(std::string text) const {
    for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}")) {
      text.replace(at, 6, "127.0.0.1:" + std::to_string(port_));
    }
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
      text.replace(at, 6, std::to_string(port_));
    }
    for (auto at = text.find("{other}"); at != std::string::npos; at = text.find("{other}")) {
      text.replace(at, 7, std::to_string(port_ == 65535 ? port_ - 1 : port_ + 1));
    }
    return text;
  }
  // Until the server has reading number `seq`.
  bool served(std::uint64_t seq) {
    return eventually([&] { return !readings_in(get("/readings.json?since=" + std::to_string(seq - 1))).empty(); });
  }

  TempDir dir_;
  PtyPair pty_;
  std::unique_ptr<ChildProcess> adcmon_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebOnPty, PagesEarlyAndLateGetTheReadingsSoFarThenTheLiveOnes) {
  start();
  pty_.write(lines(1, 50));
  ASSERT_TRUE(served(50));
  const auto so_far = get("/readings.json?since=0");
  EXPECT_EQ(readings_in(so_far), expected(1, 50));
  EXPECT_TRUE(std::regex_search(
      so_far, std::regex(R"(^\[\{"seq":1,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","value":7,"volts":0\.0071\},)")))
      << so_far.substr(0, 200);
  EXPECT_EQ(readings_in(get("/readings.json?since=45&limit=3")), expected(46, 48));
  EXPECT_EQ(get("/readings.json?since=50"), "[]");

  EventStream caught_up(port_, "/events?since=50");  // the page's way: readings.json, then the stream
  EventStream late(port_, "/events?since=0");        // all of it through the stream
  pty_.write(lines(51, 80));
  EXPECT_TRUE(eventually([&] { return caught_up.readings().size() >= 30 && late.readings().size() >= 80; }));
  EXPECT_EQ(caught_up.readings(), expected(51, 80));
  EXPECT_EQ(late.readings(), expected(1, 80));
}

TEST_F(WebOnPty, PageThatStopsReadingHoldsUpNeitherTheCsvNorOtherPages) {
  const auto csv = dir_ / "r.csv";
  start({"--csv", csv.string()});
  RawConnection stalled(port_, 4096);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send(with_host("GET /events?since=0 HTTP/1.1\r\nHost: {host}\r\n\r\n")));
  RawConnection idle(port_);  // connected, and says nothing
  EventStream live(port_, "/events?since=0");

  // 11 MB of events: more than the socket buffers hold (4 MB at most for a
  // send, 8 KiB for the receive asked for here) for a page that never reads.
  // In batches the feed's queue holds however late its thread runs: beyond
  // that, readings are lost to the pages by design (and counted).
  constexpr std::uint64_t total = 150'000;
  constexpr std::uint64_t per_write = 10'000;
  static_assert(total % per_write == 0);
  for (std::uint64_t first = 1; first <= total; first += per_write) {
    pty_.write(lines(first, first + per_write - 1));
    ASSERT_TRUE(served(first + per_write - 1));
  }
  ASSERT_TRUE(eventually([&] {
    std::istringstream rows(read_file(csv));
    std::size_t n = 0;
    for (std::string row; std::getline(rows, row);) ++n;
    return n == total + 1;
  })) << "the CSV must get every reading";
  EXPECT_TRUE(eventually([&] { return live.readings().size() == total; }));
  EXPECT_EQ(live.readings(), expected(1, total));

  // All of it is there for the stalled page to catch up on.
  std::vector<Reading> kept;
  while (kept.size() < total) {
    const auto batch = readings_in(get("/readings.json?since=" + std::to_string(kept.size())));
    ASSERT_FALSE(batch.empty());
    kept.insert(kept.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(kept, expected(1, total));
  EXPECT_NE(get("/status.json").find("\"lost\":0,"), std::string::npos);

  adcmon_->signal(SIGTERM);
  EXPECT_EQ(adcmon_->wait(), 0) << adcmon_->err();
  EXPECT_NE(adcmon_->err().find("adcmon: 150000 readings, 0 bad lines"), std::string::npos) << adcmon_->err();
}

TEST_F(WebOnPty, CsvDownloadIsTheCsvFile) {
  const auto csv = dir_ / "r.csv";
  start({"--csv", csv.string()});
  pty_.write(lines(1, 100));
  ASSERT_TRUE(eventually([&] {
    const auto text = read_file(csv);
    return std::count(text.begin(), text.end(), '\n') == 101;
  }));
  ASSERT_TRUE(served(100));
  const auto result = client_->Get("/readings.csv");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, read_file(csv));
  EXPECT_TRUE(std::regex_match(result->get_header_value("Content-Disposition"),
                               std::regex(R"(attachment; filename="adcmon-\d{8}T\d{6}Z\.csv")")));
}

// A page starts with now and then fills in the past, a batch below its oldest at a time.
TEST_F(WebOnPty, GivesTheNewestFirstThenThePast) {
  start();
  pty_.write(lines(1, 50));
  ASSERT_TRUE(served(50));
  EXPECT_EQ(readings_in(get("/readings.json?before=51&limit=5")), expected(46, 50));
  EXPECT_EQ(readings_in(get("/readings.json?before=46&limit=5")), expected(41, 45));
  EXPECT_EQ(readings_in(get("/readings.json?before=4&limit=5")), expected(1, 3));
  EXPECT_EQ(get("/readings.json?before=1"), "[]");
  EXPECT_EQ(readings_in(get("/readings.json?before=99999")), expected(1, 50));
}

TEST_F(WebOnPty, CsvOfAViewIsThoseRowsOfTheCsvFile) {
  const auto csv = dir_ / "r.csv";
  start({"--csv", csv.string()});
  pty_.write(lines(1, 40));
  ASSERT_TRUE(eventually([&] {
    const auto text = read_file(csv);
    return std::count(text.begin(), text.end(), '\n') == 41;
  }));
  ASSERT_TRUE(served(40));
  std::istringstream file(read_file(csv));
  std::vector<std::string> rows;
  for (std::string row; std::getline(file, row);) rows.push_back(row + "\n");
  std::string view = rows[0];  // the header
  for (std::size_t seq = 11; seq <= 20; ++seq) view += rows[seq];
  EXPECT_EQ(get("/readings.csv?since=10&until=20"), view);
}

// httplib would compress with brotli at its slowest, a second for each MB of
// JSON: the history is sent as it is, whatever the browser accepts.
class SendsAsItIs : public WebOnPty, public ::testing::WithParamInterface<std::string> {};

TEST_P(SendsAsItIs, WhateverIsAccepted) {
  start();
  pty_.write(lines(1, 2000));
  ASSERT_TRUE(served(2000));
  client_->set_decompress(false);
  for (const std::string path : {"/readings.json", "/readings.csv", "/dygraph.js", "/"}) {
    const auto plain = get(path);
    const auto result = client_->Get(path, {{"Accept-Encoding", GetParam()}});
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->get_header_value("Content-Encoding"), "") << path;
    EXPECT_EQ(result->body, plain) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, SendsAsItIs, ::testing::Values("br", "gzip", "gzip, deflate, br, zstd"));

// The page's stream ends with what adcmon saw last: the port gone, then
// `end`, so that the page shows neither an open port nor figures as current.
TEST_F(WebOnPty, TellsEachPageWhenThePortIsGoneAndItStops) {
  start();
  EventStream page(port_, "/events?since=0");
  pty_.write(lines(1, 5));
  ASSERT_TRUE(eventually([&] { return page.readings().size() == 5; }));
  pty_.hang_up();  // without --reconnect adcmon ends at once
  EXPECT_EQ(adcmon_->wait(), 6) << adcmon_->err();
  const auto text = page.text();
  const auto closed = text.rfind("\"port\":\"closed\"");
  const auto end = text.find("event: end\n");
  EXPECT_NE(closed, std::string::npos) << text.substr(text.size() - std::min<std::size_t>(text.size(), 600));
  EXPECT_NE(end, std::string::npos);
  EXPECT_LT(closed, end);
}

TEST_F(WebOnPty, TellsEachPageWhenItIsStopped) {
  start();
  EventStream page(port_, "/events?since=0");
  pty_.write(lines(1, 5));
  ASSERT_TRUE(eventually([&] { return page.readings().size() == 5; }));
  const auto began = std::chrono::steady_clock::now();
  adcmon_->signal(SIGTERM);
  EXPECT_EQ(adcmon_->wait(), 0) << adcmon_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_NE(page.text().find("event: end\n"), std::string::npos);
}

// A symlink stands for the board's stable name while the pty behind it is replaced.
TEST_F(WebOnPty, MarksTheFirstReadingAfterAnOutage) {
  const auto link = dir_ / "board";
  const auto point_link_at = [&](const std::filesystem::path& target) {
    const auto staged = dir_ / "board.new";
    std::filesystem::create_symlink(target, staged);
    std::filesystem::rename(staged, link);
  };
  point_link_at(pty_.path());
  start({"--reconnect"}, "127.0.0.1:0", link.string());
  pty_.write(lines(1, 3));
  ASSERT_TRUE(served(3));
  point_link_at(dir_ / "nothing");
  pty_.hang_up();
  ASSERT_TRUE(adcmon_->err_contains("went away"));
  ASSERT_TRUE(eventually([&] { return get("/status.json").find("\"port\":\"waiting\"") != std::string::npos; }));
  PtyPair replugged;
  point_link_at(replugged.path());
  ASSERT_TRUE(adcmon_->err_contains("again after")) << adcmon_->err();
  replugged.write("\n\r" + lines(4, 5));  // the first line after a gap is never trusted
  ASSERT_TRUE(served(5));
  const auto json = get("/readings.json");
  EXPECT_EQ(readings_in(json), expected(1, 5));
  EXPECT_EQ(std::count(json.begin(), json.end(), 'g'), 1) << json;  // "gap" alone has a g
  EXPECT_TRUE(std::regex_search(json, std::regex(R"("seq":4,[^}]*"gap":true\})"))) << json;
}

TEST_F(WebOnPty, ServesThePageFromTheBinary) {
  start();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/", "text/html"}, {"/adcmon.js", "text/javascript"}, {"/adcmon.css", "text/css"},
      {"/dygraph.js", "text/javascript"}, {"/dygraph.css", "text/css"}};
  for (const auto& [path, type] : files) {
    const auto result = client_->Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_TRUE(result->get_header_value("Content-Type").starts_with(type)) << path;
    EXPECT_GT(result->body.size(), 100u) << path;
  }
  EXPECT_NE(get("/").find("<script src=\"dygraph.js\">"), std::string::npos);
  EXPECT_NE(get("/dygraph.js").find("Dygraph"), std::string::npos);
}

struct Refusal {
  const char* name;
  std::string request;
  std::string status;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.name; }

class RefusesRequest : public WebOnPty, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusesRequest, AndGoesOnReading) {
  start();
  pty_.write(lines(1, 3));
  ASSERT_TRUE(served(3));
  RawConnection connection(port_);
  connection.send(with_host(GetParam().request));  // the server may close before it has all of it
  EXPECT_EQ(connection.status_line(), "HTTP/1.1 " + GetParam().status);
  pty_.write(lines(4, 6));
  EXPECT_TRUE(served(6));
  EXPECT_EQ(readings_in(get("/readings.json")), expected(1, 6));
}

std::string header_lines(std::size_t count, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-Padding-" + std::to_string(i) + ": " + std::string(length, 'a') + "\r\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusesRequest,
    ::testing::Values(
        Refusal{"UnknownPath", "GET /nothing HTTP/1.1\r\nHost: {host}\r\n\r\n", "404 Not Found"},
        Refusal{"OutsideTheServedFiles", "GET /../../etc/passwd HTTP/1.1\r\nHost: {host}\r\n\r\n", "404 Not Found"},
        Refusal{"SinceNotANumber", "GET /readings.json?since=x HTTP/1.1\r\nHost: {host}\r\n\r\n", "400 Bad Request"},
        Refusal{"SinceTooLarge", "GET /events?since=18446744073709551616 HTTP/1.1\r\nHost: {host}\r\n\r\n",
                "400 Bad Request"},
        Refusal{"BeforeNotANumber", "GET /readings.json?before=-1 HTTP/1.1\r\nHost: {host}\r\n\r\n",
                "400 Bad Request"},
        Refusal{"SinceAndBefore", "GET /readings.json?since=1&before=9 HTTP/1.1\r\nHost: {host}\r\n\r\n",
                "400 Bad Request"},
        Refusal{"UntilNotANumber", "GET /readings.csv?until=x HTTP/1.1\r\nHost: {host}\r\n\r\n", "400 Bad Request"},
        Refusal{"LimitTooLarge", "GET /readings.json?limit=100001 HTTP/1.1\r\nHost: {host}\r\n\r\n", "400 Bad Request"},
        Refusal{"Post", "POST /status.json HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100000\r\n\r\n",
                "405 Method Not Allowed"},
        Refusal{"Body", "GET /status.json HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2000\r\n\r\n" +
                            std::string(2000, 'a'),
                "413 Payload Too Large"},
        Refusal{"LongUri", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: {host}\r\n\r\n", "414 URI Too Long"},
        // Beyond what a request may have in all: still answered, not just closed.
        Refusal{"RequestLineOverItsBudget", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: {host}\r\n\r\n",
                "414 URI Too Long"},
        Refusal{"RequestLineWithoutEnd", "GET /" + std::string(70 * 1024, 'a'), "414 URI Too Long"},
        Refusal{"EndlessHeaders", "GET / HTTP/1.1\r\n" + header_lines(20, 4000) + "\r\n", "400 Bad Request"},
        Refusal{"NotHttp", "HELLO\r\n\r\n", "400 Bad Request"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Connections that each send a byte now and then and never end their
// headers: each is cut at its deadline, and meanwhile the page still answers.
TEST_F(WebOnPty, SlowClientsHoldUpNoPage) {
  start();
  constexpr std::size_t slow_count = 30;
  std::vector<std::unique_ptr<RawConnection>> slow;
  const std::string trickle = "GET / HTTP/1.1\r\nX-Slow: ";
  for (std::size_t i = 0; i < slow_count; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send(trickle.substr(0, 1)));
  }
  std::jthread trickler([&](std::stop_token stop) {
    for (std::size_t sent = 1; !stop.stop_requested(); ++sent) {
      for (int tick = 0; tick < 10 && !stop.stop_requested(); ++tick) std::this_thread::sleep_for(100ms);
      const std::string byte = sent < trickle.size() ? trickle.substr(sent, 1) : "a";
      for (const auto& connection : slow) connection->send(byte);
    }
  });

  const auto began = std::chrono::steady_clock::now();
  client_->set_read_timeout(30, 0);
  const auto page = client_->Get("/");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(took, 5s) << "a hang, not a slow machine";

  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < slow_count; ++i) EXPECT_TRUE(slow[i]->closed_by(limit)) << "connection " << i;
}

struct HostCase {
  const char* name;
  std::string web;   // what --web binds
  std::string host;  // the Host line ("{port}" the bound port); empty: none
  std::string status;
};

std::ostream& operator<<(std::ostream& out, const HostCase& c) { return out << c.name; }

class ChecksHost : public WebOnPty, public ::testing::WithParamInterface<HostCase> {};

// A page of another site whose name a rebinding DNS points at 127.0.0.1
// sends its own name: it must get nothing of the readings.
TEST_P(ChecksHost, BeforeItServesTheReadings) {
  start({}, GetParam().web);
  pty_.write(lines(1, 3));
  ASSERT_TRUE(served(3));
  RawConnection connection(port_);
  const std::string host = GetParam().host.empty() ? "" : "Host: " + with_host(GetParam().host) + "\r\n";
  ASSERT_TRUE(connection.send("GET /readings.json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const auto response = connection.rest();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 " + GetParam().status + "\r\n")) << response.substr(0, 200);
  const bool served = GetParam().status.starts_with("200");
  EXPECT_EQ(response.find("\"seq\":") != std::string::npos, served) << response.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ChecksHost,
    ::testing::Values(HostCase{"Loopback", "127.0.0.1:0", "127.0.0.1:{port}", "200 OK"},
                      HostCase{"Localhost", "127.0.0.1:0", "LocalHost:{port}", "200 OK"},
                      HostCase{"Ipv6Loopback", "127.0.0.1:0", "[::1]:{port}", "200 OK"},
                      HostCase{"AnotherSite", "127.0.0.1:0", "attacker.example:{port}", "403 Forbidden"},
                      HostCase{"LocalhostAsASubdomain", "127.0.0.1:0", "localhost.attacker.example:{port}",
                               "403 Forbidden"},
                      HostCase{"AnotherPort", "127.0.0.1:0", "127.0.0.1:{other}", "403 Forbidden"},
                      HostCase{"NoPort", "127.0.0.1:0", "localhost", "403 Forbidden"},
                      HostCase{"NoHost", "127.0.0.1:0", "", "400 Bad Request"},
                      HostCase{"AllInterfacesLoopback", "0.0.0.0:0", "127.0.0.1:{port}", "200 OK"},
                      HostCase{"AllInterfacesAnotherSite", "0.0.0.0:0", "attacker.example:{port}", "403 Forbidden"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ExposureCase {
  const char* web;
  bool warned;
};

std::ostream& operator<<(std::ostream& out, const ExposureCase& c) { return out << c.web; }

class Exposure : public WebOnPty, public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(Exposure, IsWarnedOfInOneLine) {
  start({}, GetParam().web);
  const std::string warning =
      "adcmon: warning: the page is open to the network: anyone who can reach this machine can read the readings\n";
  EXPECT_EQ(adcmon_->err().find(warning) != std::string::npos, GetParam().warned) << adcmon_->err();
}

INSTANTIATE_TEST_SUITE_P(Addresses, Exposure,
                         ::testing::Values(ExposureCase{"127.0.0.1:0", false}, ExposureCase{"localhost:0", false},
                                           ExposureCase{"127.0.0.2:0", false}, ExposureCase{"0.0.0.0:0", true}));

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "{port}": a port that a listening socket holds
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const UsageCase& c) { return out << c.name; }

class WebUsage : public ::testing::TestWithParam<UsageCase> {};

// Reported before the port is opened: the device here does not even exist
// (which would be exit code 2).
TEST_P(WebUsage, IsExitCodeOneBeforeThePortIsOpened) {
  TempDir dir;
  // SO_REUSEPORT as httplib sets by default: a port held so would be shared with adcmon.
  posix::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  const int yes = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  std::vector<std::string> args = {ADCMON_PATH};
  for (auto arg : GetParam().args) {
    if (const auto at = arg.find("{port}"); at != std::string::npos) arg.replace(at, 6, port);
    args.push_back(arg);
  }
  args.push_back((dir / "ttyACM9").string());
  ChildProcess adcmon(args, dir.path(), "adcmon");
  EXPECT_EQ(adcmon.wait(), 1);
  auto message = GetParam().message;
  if (const auto at = message.find("{port}"); at != std::string::npos) message.replace(at, 6, port);
  EXPECT_NE(adcmon.err().find(message), std::string::npos) << adcmon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, WebUsage,
    ::testing::Values(UsageCase{"NotAnAddress", {"--web", "eighty"},
                                "adcmon: --web's port must be a whole number, not \"eighty\"\n"},
                      UsageCase{"PortTooLarge", {"--web", "65536"}, "adcmon: --web's port must be at most 65535\n"},
                      UsageCase{"Ipv6WithoutBrackets", {"--web", "::1:8080"},
                                "adcmon: --web must be [HOST:]PORT, e.g. 8080 or 0.0.0.0:8080, not \"::1:8080\"\n"},
                      UsageCase{"PortTaken", {"--web", "127.0.0.1:{port}"},
                                "adcmon: --web: cannot serve on 127.0.0.1:{port}: Address already in use\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace adcmon::testing
