#include "remote.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "connection.h"
#include "credentials.h"
#include "exit_codes.h"
#include "input_file.h"
#include "monitor.h"
#include "output.h"
#include "payload.h"
#include "telemetry.h"
#include "views.h"
#include "web/quiet_thread.h"
#include "web/spsc_queue.h"
#include "web/web_server.h"

namespace adcmon::mqtt {

namespace {

using namespace std::chrono_literals;

// A batch as the publisher makes them is at most 1,000 readings, some 40 kB.
constexpr std::size_t max_payload = 1 << 20;
constexpr std::size_t max_readings = 10'000;

void say(const std::string& text) { std::fprintf(stderr, "adcmon: %s\n", text.c_str()); }

// The broker's side, on a thread of its own: readings and the status into
// the page's feed and the queue for stdout, without waiting on either.
class Reader {
 public:
  Reader(const Options& options, Telemetry& telemetry, web::Feed* feed)
      : board_(options.name),
        url_text_(to_string(*options.from_mqtt)),
        telemetry_(telemetry),
        feed_(feed),
        connection_(
            ConnectionOptions{*options.from_mqtt,
                              options.mqtt_ca,
                              load_credentials(options.mqtt_credentials),
                              "adcmon-view-" + options.name + "-" + std::to_string(::getpid()),
                              std::nullopt,
                              {readings_topic(options.name), status_topic(options.name)}},
            Connection::Events{[this] { connected(); }, [this](const std::string& why) { lost(why, "trying again"); },
                               {}, [this](const mosquitto_message& m) { message(m); },
                               [this](const std::string& why) { lost(why, "still waiting for the lookup"); }}) {
    telemetry_.mqtt = MqttState::connecting;
    thread_ = web::quiet_thread([this](std::stop_token stop) {
      try {
        while (!stop.stop_requested() && connection_.fatal().empty()) connection_.step(50ms);
      } catch (const Failure& error) {
        fatal_ = error;
      }
      if (!connection_.fatal().empty()) fatal_ = Failure(Exit::mqtt_refused, "MQTT: " + url_text_ + ": " + connection_.fatal());
      connection_.close(100ms);
      done_ = true;
    });
  }
  ~Reader() {
    thread_.request_stop();
    thread_.join();
  }

  // Readings for stdout; `lost` counts those the queue had no room for.
  web::SpscQueue<std::uint16_t>& values() { return values_; }
  std::uint64_t lost() const { return lost_; }
  // Once the thread ended on a failure, its one-line reason.
  std::optional<Failure> failure() const { return done_ ? fatal_ : std::nullopt; }

 private:
  void connected() {
    telemetry_.mqtt = MqttState::connected;
    if (!said_connected_) say("MQTT: reading adcstream/" + board_ + "/ from " + url_text_);
    said_connected_ = true;
    said_down_ = false;
  }
  // `next`: what the connection does now.
  void lost(const std::string& why, const char* next) {
    telemetry_.mqtt = MqttState::disconnected;
    if (feed_) feed_->set_port(web::PortState::waiting);
    if (said_down_ || !connection_.fatal().empty()) return;
    said_down_ = true;
    say("MQTT: " + std::string(said_connected_ ? "lost " : "cannot reach ") + url_text_ + " (" + why + "); " + next);
  }
  void message(const mosquitto_message& m) {
    const std::string_view topic = m.topic != nullptr ? m.topic : "";
    const auto size = static_cast<std::size_t>(std::max(m.payloadlen, 0));
    if (size > max_payload) return ignored(topic, "of " + std::to_string(size) + " bytes");
    const std::string_view payload(static_cast<const char*>(m.payload), size);
    if (topic == status_topic(board_)) {
      const auto status = parse_status(payload);
      if (!status) return ignored(topic, "that is not a status");
      // The publisher names its port's state with web::name(); anything else is closed.
      auto port = web::PortState::closed;
      if (status->online) {
        for (const auto state : {web::PortState::open, web::PortState::waiting, web::PortState::opening}) {
          if (status->port == web::name(state)) port = state;
        }
      }
      telemetry_.port = static_cast<int>(port);
      telemetry_.bad_lines = status->bad_lines;
      telemetry_.gaps = status->gaps;
      if (feed_) {
        feed_->set_port(port);
        feed_->set_bad_lines(status->bad_lines);
      }
      return;
    }
    std::string why;
    const auto batch = parse_batch(payload, max_readings, why);
    if (!batch) return ignored(topic, posix::quote_prefix(payload) + " (" + why + ")");
    const auto now_wall = std::chrono::system_clock::now();
    const auto now = Clock::now();
    for (const auto& r : batch->readings) {
      // QoS 1 may bring a reading twice; a new run starts its seqs again.
      if (have_last_ && r.run == last_run_ && r.seq <= last_seq_) continue;
      have_last_ = true;
      last_run_ = r.run;
      last_seq_ = r.seq;
      const auto wall = std::chrono::system_clock::time_point(std::chrono::microseconds(r.time_us));
      // On the steady clock as long ago as the reading was taken, for the rate.
      auto arrival = now - std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(now_wall - wall), 1h);
      if (arrival > now) arrival = now;
      if (arrival < last_arrival_) arrival = last_arrival_;
      last_arrival_ = arrival;
      stats_.add(arrival, r.value);
      ++received_;
      if (feed_) feed_->add(arrival, {received_, wall, r.value});
      if (!values_.try_push(r.value)) ++lost_;
      telemetry_.readings = received_;
      telemetry_.last = r.value;
    }
    telemetry_.rate = stats_.rate(now);
  }
  void ignored(std::string_view topic, const std::string& what) {
    if (said_ignored_) return;
    said_ignored_ = true;
    say("MQTT: ignored a message on " + posix::quote_prefix(topic, 80) + " " + what + " (said once)");
  }

  std::string board_;
  std::string url_text_;
  Telemetry& telemetry_;
  web::Feed* feed_;
  Connection connection_;
  web::SpscQueue<std::uint16_t> values_{65'536};
  std::atomic<std::uint64_t> lost_{0};
  std::optional<Failure> fatal_;
  std::atomic<bool> done_{false};
  // The thread's own.
  Stats stats_;
  std::uint64_t received_ = 0;
  bool have_last_ = false;
  std::uint64_t last_run_ = 0;
  std::uint64_t last_seq_ = 0;
  Clock::time_point last_arrival_{};
  bool said_connected_ = false;
  bool said_down_ = false;
  bool said_ignored_ = false;
  std::jthread thread_;  // last
};

}  // namespace

int run_remote(const Options& options) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &set, &previous);
  struct Restore {
    sigset_t mask;
    ~Restore() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  posix::UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) throw Failure(Exit::io_error, std::string("cannot watch for signals: ") + std::strerror(errno));
  std::atomic<bool> signalled{false};
  const posix::StopSource stop{signals.get(), &signalled};
  std::signal(SIGPIPE, SIG_IGN);
  if (options.stdout_closed && !options.quiet) {
    throw Failure(Exit::output_error, "standard output is closed: give --quiet to run without it");
  }

  Telemetry telemetry;
  telemetry.port = static_cast<int>(web::PortState::opening);
  std::unique_ptr<web::WebServer> web;
  const std::string source = to_string(*options.from_mqtt) + "/adcstream/" + options.name;
  if (options.web) {
    web = std::make_unique<web::WebServer>(*options.web,
                                           web::Capture{source, options.vref, std::chrono::system_clock::now()},
                                           web::MetricsSource{&telemetry, options.name, options.vref, false, true});
    say("page at " + web->url());
    if (web->exposed()) {
      say("warning: the page is open to the network: anyone who can reach this machine can read the readings");
    }
  }
  std::optional<posix::Output> out;
  if (!options.quiet) out = posix::Output::adopt(STDOUT_FILENO, "standard output", stop);

  Reader reader(options, telemetry, web ? &web->feed() : nullptr);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
  std::uint64_t shown = 0;
  Exit exit = Exit::ok;
  std::string text;
  for (bool running = true; running;) {
    pollfd fd{signals.get(), POLLIN, 0};
    if (::poll(&fd, 1, 50) < 0 && errno != EINTR) throw Failure(Exit::io_error, std::string("poll: ") + std::strerror(errno));
    if (fd.revents != 0) {
      signalfd_siginfo info;
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      signalled = true;
      running = false;
    }
    text.clear();
    reader.values().drain([&](std::uint16_t value) {
      if (options.count != 0 && shown >= options.count) return;
      ++shown;
      text += std::to_string(value);
      text += '\n';
    });
    if (out && !text.empty()) {
      try {
        if (out->write(text) != posix::Output::Status::ok) running = false;
      } catch (const posix::OutputError& e) {
        throw Failure(Exit::output_error, e.what());
      }
    }
    if (options.count != 0 && shown >= options.count) running = false;
    if (options.duration > 0 && Clock::now() >= deadline) running = false;
    if (const auto failure = reader.failure()) {
      say(failure->what());
      exit = failure->code();
      running = false;
    }
  }
  const auto lost = reader.lost();
  say(std::to_string(shown) + " readings from adcstream/" + options.name + "/" +
      (lost > 0 ? ", " + std::to_string(lost) + " not shown: stdout was too slow" : ""));
  return static_cast<int>(exit);
}

}  // namespace adcmon::mqtt
