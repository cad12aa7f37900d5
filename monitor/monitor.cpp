#include "monitor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_writer.h"
#include "exit_codes.h"
#include "line_parser.h"
#include "mqtt/credentials.h"
#include "mqtt/publisher.h"
#include "mqtt/remote.h"
#include "output.h"
#include "plot.h"
#include "serial_port.h"
#include "telemetry.h"
#include "unique_fd.h"
#include "views.h"
#include "web/web_server.h"

namespace adcmon {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr auto redraw_interval = 200ms;
constexpr auto retry_interval = 250ms;
constexpr auto rate_interval = 250ms;

// SIGINT and SIGTERM arrive as readable data instead of killing us, so that
// the files are finished and the summary printed.
class SignalFd {
 public:
  SignalFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &previous_);
    fd_ = posix::UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_) throw Failure(Exit::io_error, std::string("cannot watch for signals: ") + std::strerror(errno));
  }
  ~SignalFd() {
    take();  // a Ctrl-C while the plot was drawn must not kill us on the way out
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;

  int fd() const { return fd_.get(); }
  // Takes the pending signals, which would otherwise be delivered, and kill
  // us, once the destructor unblocks them.
  void take() const {
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }

 private:
  sigset_t previous_{};
  posix::UniqueFd fd_;
};

// Reads of the port between two looks at the signals: under a flood the
// loop still sees Ctrl-C, and the output of one read is written before the next.
constexpr int reads_per_wake = 16;

// The plot is drawn at the end: a path that cannot be created is found out
// before the capture, as the CSV's is.
void check_plot_path(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  const std::string directory = parent.empty() ? "." : parent.string();
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw Failure(Exit::output_error, "cannot create " + path + ": " + std::strerror(EISDIR));
  }
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    throw Failure(Exit::output_error, "cannot create " + path + ": " + std::strerror(errno));
  }
}

class Monitor {
 public:
  explicit Monitor(const Options& options)
      : options_(options),
        byte_time_(std::chrono::duration_cast<Clock::duration>(Seconds(10.0 / options.baud))) {}

  int run();

 private:
  void note(const std::string& message) {
    if (status_) status_->clear();
    std::fprintf(stderr, "adcmon: %s\n", message.c_str());
  }
  void read_port(short revents);
  void write_raw();
  void take(std::span<const std::uint8_t> bytes, Clock::time_point read_time);
  void record(Clock::time_point time, std::uint16_t value);
  void lost(int error);
  void try_reopen(Clock::time_point now);
  void set_port(web::PortState state);
  void start_publisher();
  void take_publisher_notes();
  void finish_publisher();
  std::chrono::system_clock::time_point wall(Clock::time_point time) const {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - start_);
  }
  void summary();

  const Options& options_;
  const Clock::duration byte_time_;  // 10 bits a byte at 8N1
  std::optional<SerialPort> port_;
  LineParser parser_;
  Stats stats_;
  SignalHistory history_{plot_history_capacity};
  std::optional<CsvWriter> csv_;
  std::unique_ptr<StatusView> status_;
  std::unique_ptr<web::WebServer> web_;
  Telemetry telemetry_;
  std::string board_;
  std::unique_ptr<mqtt::Publisher> publisher_;
  std::optional<posix::Output> stdout_;  // non-blocking on a pipe or terminal
  bool raw_ = false;
  std::string raw_batch_;  // the values of one read of the port
  std::optional<std::string> publisher_summary_;
  bool failure_said_ = false;

  Clock::time_point start_;
  std::chrono::system_clock::time_point wall_start_;
  std::optional<Clock::time_point> first_time_;
  Clock::time_point last_time_;
  Clock::time_point last_read_;  // or the open
  Clock::time_point lost_at_;
  Clock::time_point next_retry_;
  std::uint64_t gaps_ = 0;
  bool stop_ = false;
  std::atomic<bool> signalled_{false};
  Exit exit_ = Exit::ok;
};

int Monitor::run() {
  SignalFd signals;
  // Pending signals stop a wait for a slow reader; once taken, the flag does.
  const posix::StopSource stop{signals.fd(), &signalled_};
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.stdout_closed && !options_.quiet) {
    throw Failure(Exit::output_error, "standard output is closed: give --quiet to run without it");
  }
  if (!options_.plot.empty()) check_plot_path(options_.plot);
  board_ = options_.name.empty() ? mqtt::default_board_name(options_.device) : options_.name;
  if (options_.web) {  // a taken address is refused before the port is touched
    const bool mqtt = options_.mqtt.has_value();
    web_ = std::make_unique<web::WebServer>(
        *options_.web, web::Capture{options_.device, options_.vref, std::chrono::system_clock::now()},
        web::MetricsSource{&telemetry_, board_, options_.vref, mqtt, mqtt});
    note("page at " + web_->url());
    if (web_->exposed()) {
      note("warning: the page is open to the network: anyone who can reach this machine can read the readings");
    }
  }
  if (options_.mqtt) start_publisher();  // and so is a spool that cannot be used
  port_.emplace(SerialPort::open(options_.device, options_.baud));
  set_port(web::PortState::open);
  note("reading " + options_.device + " at " + std::to_string(options_.baud) + " baud");
  if (!options_.csv.empty()) {
    csv_ = CsvWriter::create(options_.csv, options_.vref, stop, [&] { note("waiting for a reader of " + options_.csv); });
    if (!csv_) stop_ = true;  // Ctrl-C before a reader came
  }
  if (!options_.quiet) stdout_ = posix::Output::adopt(STDOUT_FILENO, "standard output", stop);
  raw_ = !options_.quiet && (options_.raw || !::isatty(STDOUT_FILENO));
  if (!options_.quiet && !raw_) status_ = std::make_unique<StatusView>(stdout_->fd(), options_.vref);

  start_ = last_read_ = Clock::now();
  wall_start_ = std::chrono::system_clock::now();
  const auto deadline = start_ + std::chrono::duration_cast<Clock::duration>(Seconds(options_.duration));
  auto next_draw = start_;
  auto next_rate = start_;
  while (!stop_) {
    auto now = Clock::now();
    if (options_.duration > 0 && now >= deadline) break;
    if (now >= next_rate) {
      telemetry_.rate = stats_.rate(now);
      next_rate = now + rate_interval;
    }
    if (!port_ && now >= next_retry_) try_reopen(now);
    if (status_ && now >= next_draw) {
      status_->draw(stats_, parser_.counters().bad_lines, now);
      next_draw = now + redraw_interval;
    }

    auto wake = status_ ? next_draw : now + 1s;
    if (options_.duration > 0) wake = std::min(wake, deadline);
    if (!port_) wake = std::min(wake, next_retry_);
    if (web_ || publisher_) wake = std::min(wake, next_rate);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    std::array<pollfd, 3> fds{{{signals.fd(), POLLIN, 0},
                               {port_ ? port_->fd() : -1, POLLIN, 0},
                               {publisher_ ? publisher_->wake_fd() : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout, 0))) < 0) {
      if (errno == EINTR) continue;
      throw Failure(Exit::io_error, std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) {
      signals.take();
      signalled_ = true;
      stop_ = true;
    }
    if (port_ && fds[1].revents != 0) read_port(fds[1].revents);
    if (fds[2].revents != 0) take_publisher_notes();
  }
  finish_publisher();

  if (status_) status_->draw(stats_, parser_.counters().bad_lines, Clock::now());
  status_.reset();
  if (csv_ && csv_->dropped()) {
    const auto& dropped = *csv_->dropped();
    note(csv_->label() + " was not taking rows at the stop: " + std::to_string(dropped.rows) + " rows dropped (seq " +
         std::to_string(dropped.first_seq) + " to " + std::to_string(dropped.first_seq + dropped.rows - 1) + ")");
    if (exit_ == Exit::ok) exit_ = Exit::output_error;
  }
  summary();
  if (publisher_summary_) note(*publisher_summary_);
  if (!options_.plot.empty()) {
    write_plot(options_.plot, history_, plot_title(options_.device, wall_start_, stats_.count()), options_.vref,
               stop);
  }
  web_.reset();  // while Ctrl-C is still ours
  return static_cast<int>(exit_);
}

void Monitor::read_port(short revents) {
  std::array<std::uint8_t, 4096> buffer;
  for (int reads = 0; reads < reads_per_wake && !stop_; ++reads) {
    const auto result = port_->read_some(buffer);
    const auto now = Clock::now();
    if (result.bytes > 0) {
      take(std::span(buffer.data(), result.bytes), now);
      write_raw();
    }
    last_read_ = now;
    telemetry_.bytes.fetch_add(result.bytes, std::memory_order_relaxed);
    if (result.bytes > 0) continue;
    // A hang-up with nothing left to read is the same as EIO.
    if (result.gone || (revents & (POLLHUP | POLLERR)) != 0) lost(result.error);
    break;
  }
  if (csv_ && !csv_->flush()) stop_ = true;
  if (publisher_) publisher_->flush();
  if (web_) web_->feed().set_bad_lines(parser_.counters().bad_lines);
  telemetry_.bad_lines.store(parser_.counters().bad_lines, std::memory_order_relaxed);
}

void Monitor::write_raw() {
  if (!raw_ || raw_batch_.empty()) return;
  try {
    // A reader that went away (`| head`) ends the run; so does a stop while it was slow.
    if (stdout_->write(raw_batch_) != posix::Output::Status::ok) stop_ = true;
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
  raw_batch_.clear();
}

void Monitor::take(std::span<const std::uint8_t> bytes, Clock::time_point read_time) {
  // The bytes arrived one frame apart, the last just before this read, but
  // after the previous read (or the open: no reading is dated before it). A
  // source faster than the line rate is spread over the time it had. Times
  // strictly increase, so that time order is sequence order.
  const auto count = static_cast<Clock::rep>(bytes.size());
  const auto per_byte = std::min(byte_time_, (read_time - last_read_) / count);
  parser_.feed(bytes, [&](std::uint16_t value, std::size_t lf_index) {
    auto time = read_time - per_byte * (count - 1 - static_cast<Clock::rep>(lf_index));
    if (first_time_ && time <= last_time_) time = last_time_ + 1us;
    record(time, value);
    if (options_.count != 0 && stats_.count() >= options_.count) stop_ = true;
    return !stop_;
  });
}

void Monitor::record(Clock::time_point time, std::uint16_t value) {
  if (!first_time_) first_time_ = time;
  last_time_ = time;
  stats_.add(time, value);
  history_.push({static_cast<float>(Seconds(time - start_).count()), value});
  if (raw_) {
    raw_batch_ += std::to_string(value);
    raw_batch_ += '\n';
  }
  const auto at = wall(time);  // one wall time for every output
  // A stop while the CSV's reader was not taking rows ends the run here.
  if (csv_ && !csv_->row(at, stats_.count(), value)) stop_ = true;
  if (web_) web_->feed().add(time, {stats_.count(), at, value});
  if (publisher_) publisher_->add(stats_.count(), at, value);
  telemetry_.readings.store(stats_.count(), std::memory_order_relaxed);
  telemetry_.last.store(value, std::memory_order_relaxed);
}

void Monitor::lost(int error) {
  port_.reset();
  set_port(options_.reconnect ? web::PortState::waiting : web::PortState::closed);
  const std::string why = error == 0 ? "end of file" : std::strerror(error);
  if (!options_.reconnect) {
    note(options_.device + " went away (" + why + "); --reconnect waits for it to return");
    exit_ = Exit::io_error;
    stop_ = true;
    return;
  }
  ++gaps_;
  telemetry_.gaps = gaps_;
  lost_at_ = Clock::now();
  next_retry_ = lost_at_ + retry_interval;
  note(options_.device + " went away (" + why + "); waiting for it to return");
}

void Monitor::try_reopen(Clock::time_point now) {
  try {
    port_.emplace(SerialPort::open(options_.device, options_.baud));
  } catch (const Failure&) {
    // Still gone, or back but not yet ours: udev may not have set the
    // permissions yet, or ModemManager may be probing it.
    next_retry_ = now + retry_interval;
    return;
  }
  parser_.resync();  // the first line after the gap may be cut
  last_read_ = now;
  set_port(web::PortState::open);
  char after[32];
  std::snprintf(after, sizeof after, "%.1f s", Seconds(now - lost_at_).count());
  note("reading " + options_.device + " again after " + after + " (gap " + std::to_string(gaps_) + ")");
}

void Monitor::set_port(web::PortState state) {
  if (web_) web_->feed().set_port(state);
  telemetry_.port = static_cast<int>(state);
}

void Monitor::start_publisher() {
  mqtt::PublisherOptions publisher;
  publisher.url = *options_.mqtt;
  publisher.ca_file = options_.mqtt_ca;
  publisher.credentials = mqtt::load_credentials(options_.mqtt_credentials);
  publisher.board = board_;
  publisher.device = options_.device;
  publisher.spool_path = options_.mqtt_spool.empty() ? default_spool_path(board_) : options_.mqtt_spool;
  publisher.spool_bytes = options_.mqtt_spool_size;
  publisher.batch = options_.mqtt_batch;
  publisher.interval = std::chrono::milliseconds(options_.mqtt_interval_ms);
  publisher_ = std::make_unique<mqtt::Publisher>(publisher, telemetry_);
  take_publisher_notes();
}

void Monitor::take_publisher_notes() {
  for (const auto& text : publisher_->take_notes()) note(text);
  if (const auto failure = publisher_->failure(); failure && !failure_said_) {
    failure_said_ = true;
    note(failure->what());
    if (exit_ == Exit::ok) exit_ = failure->code();
    stop_ = true;
  }
}

void Monitor::finish_publisher() {
  if (!publisher_) return;
  const auto done = publisher_->finish();
  take_publisher_notes();
  std::string text = "MQTT: " + std::to_string(done.published) + " readings published";
  if (done.left > 0) {
    text += ", " + std::to_string(done.left) + " left in the spool " + done.spool + " for the next run to send";
  }
  if (done.lost > 0) {
    text += "; " + std::to_string(done.lost) + " lost: the spool was full";
    if (exit_ == Exit::ok) exit_ = Exit::mqtt_lost;
  }
  publisher_summary_ = text;
}

void Monitor::summary() {
  const auto& counters = parser_.counters();
  // Only what reached every output counts: the CSV's rows are a prefix of the readings.
  std::uint64_t readings = stats_.count();
  Seconds span = readings >= 2 ? last_time_ - *first_time_ : Clock::now() - start_;
  if (csv_ && csv_->dropped()) {
    const auto& dropped = *csv_->dropped();
    readings -= dropped.rows;
    span = readings >= 2 ? *dropped.last_written - wall(*first_time_) : Seconds(0);
  }
  std::vector<std::string> figures{std::to_string(readings) + " readings",
                                   std::to_string(counters.bad_lines) + " bad lines"};
  // A rate over less than a second is mostly the spacing of a backlog read at once.
  char rate_text[64];
  if (span >= 1s) {
    const double rate = readings >= 2 ? static_cast<double>(readings - 1) / span.count() : 0.0;
    std::snprintf(rate_text, sizeof rate_text, "%.1f lines/s over %.2f s", rate, span.count());
    figures.emplace_back(rate_text);
  } else {
    std::snprintf(rate_text, sizeof rate_text, "over %.2f s", span.count());
    figures.emplace_back(rate_text);
    figures.emplace_back("too short for a rate");
  }
  if (gaps_ > 0) figures.push_back(std::to_string(gaps_) + (gaps_ == 1 ? " gap" : " gaps"));
  // Broken to the width only on a terminal: a script that reads the summary gets it whole.
  const auto columns = ::isatty(STDERR_FILENO) == 1 ? std::optional(terminal_columns(STDERR_FILENO)) : std::nullopt;
  std::fputs(summary_text(figures, columns).c_str(), stderr);
}

}  // namespace

std::string default_spool_path(const std::string& board) {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path dir;
  if (state != nullptr && *state == '/') {
    dir = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    dir = std::filesystem::path(home) / ".local/state";
  } else {
    throw Failure(Exit::usage, "--mqtt needs --mqtt-spool FILE: neither XDG_STATE_HOME nor HOME is set");
  }
  return (dir / "adcmon" / (board + ".spool")).string();
}

int run(const Options& options) {
  try {
    if (options.from_mqtt) return mqtt::run_remote(options);
    return Monitor(options).run();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "adcmon: %s\n", failure.what());
    return static_cast<int>(failure.code());
  }
}

}  // namespace adcmon
