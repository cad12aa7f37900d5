#include "publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "connection.h"
#include "input_file.h"
#include "payload.h"
#include "spool.h"
#include "web/feed.h"
#include "web/quiet_thread.h"

namespace adcmon::mqtt {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Batches that may wait for their acknowledgement at once, below the
// connection's in-flight limit, with room for a status.
constexpr std::size_t window = 32;
constexpr std::size_t max_batch = 1000;
constexpr auto status_interval = 1s;
// What a stop allows for the last batches and the goodbye.
constexpr auto stop_budget = 500ms;
constexpr auto close_budget = 100ms;
// Notes waiting for the port's loop; a flood of them is cut, not stored.
constexpr std::size_t max_notes = 32;

std::int64_t micros(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

struct Publisher::Impl {
  struct InFlight {
    int mid;
    std::uint64_t begin;
    std::uint64_t end;  // spool index after its last reading
    bool acknowledged = false;
  };

  Impl(const PublisherOptions& options, Telemetry& telemetry);
  void run(std::stop_token stop);
  void look_at_spool();
  void publish_due(Clock::time_point now, bool stopping);
  void publish_status(bool online);
  void acknowledged(int mid);
  void connected();
  void lost(const std::string& why);
  void note(std::string text);
  void fail(const Failure& failure);
  void update_telemetry();

  PublisherOptions options;
  Telemetry& telemetry;
  const std::uint64_t run_id;
  const std::string url_text;
  // The port's loop appends and flushes; the thread reads and releases.
  std::mutex spool_mutex;
  Spool spool;
  std::uint64_t earlier_end;  // the spool's records before this one are an earlier run's: sent at once
  std::uint64_t spool_lost = 0;  // under spool_mutex
  std::uint64_t first_lost = 0;
  bool said_lost = false;
  std::optional<Connection> connection;
  posix::UniqueFd wake;

  mutable std::mutex mutex;  // notes and failure
  std::vector<std::string> notes;
  std::uint64_t notes_cut = 0;
  std::optional<Failure> failure;

  // The thread's own.
  std::deque<InFlight> flight;
  std::optional<int> status_mid;
  std::uint64_t sent = 0;  // spool index of the next reading to publish
  std::uint64_t written = 0;  // the spool's flushed end, when last looked at
  std::optional<Clock::time_point> oldest_unsent;
  Clock::time_point next_status{};
  std::optional<Clock::time_point> down_since;
  bool ever_connected = false;
  bool said_down = false;
  std::string batch_text;
  std::array<SpoolRecord, max_batch> batch_records{};

  std::jthread thread;  // last
};

Publisher::Impl::Impl(const PublisherOptions& publisher_options, Telemetry& shared_telemetry)
    : options(publisher_options),
      telemetry(shared_telemetry),
      run_id(static_cast<std::uint64_t>(micros(std::chrono::system_clock::now()))),
      url_text(to_string(options.url)),
      spool(Spool::open(options.spool_path, options.spool_bytes)),
      earlier_end(spool.tail()),
      wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake) throw Failure(Exit::io_error, std::string("eventfd: ") + std::strerror(errno));
  ConnectionOptions connect{options.url, options.ca_file, options.credentials, "adcmon-" + options.board,
                            ConnectionOptions::Will{status_topic(options.board), offline_json(run_id)}, {}};
  connection.emplace(std::move(connect), Connection::Events{
                                             [this] { connected(); },
                                             [this](const std::string& why) { lost(why); },
                                             [this](int mid) { acknowledged(mid); },
                                             {},
                                             // Said as a failed attempt is: the spool keeps the readings either way.
                                             [this](const std::string& why) { lost(why); },
                                         });
  sent = spool.head();
  written = spool.written();
  telemetry.spool_capacity = spool.capacity() * Spool::record_bytes;
  telemetry.mqtt = MqttState::connecting;
  if (spool.dropped_at_open() > 0) {
    spool_lost += spool.dropped_at_open();
    note("MQTT: " + std::to_string(spool.dropped_at_open()) + " readings an earlier run left in " + spool.path() +
         " did not fit its new size and are lost");
  }
  if (spool.size() > 0) {
    note("MQTT: " + std::to_string(spool.size()) + " readings an earlier run left in " + spool.path() +
         " go to the broker first");
  }
  update_telemetry();
  thread = web::quiet_thread([this](std::stop_token stop) { run(stop); });
}

void Publisher::Impl::note(std::string text) {
  {
    std::lock_guard lock(mutex);
    if (notes.size() >= max_notes) {
      ++notes_cut;
      return;
    }
    notes.push_back(std::move(text));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake.get(), &one, sizeof one);  // a full counter is still readable
}

void Publisher::Impl::fail(const Failure& error) {
  {
    std::lock_guard lock(mutex);
    if (!failure) failure = error;
  }
  note({});
}

// Under spool_mutex.
void Publisher::Impl::update_telemetry() {
  telemetry.spooled = spool.size();
  telemetry.spool_bytes = spool.size() * Spool::record_bytes;
  telemetry.mqtt_lost = spool_lost;
}

void Publisher::Impl::look_at_spool() {
  std::lock_guard lock(spool_mutex);
  if (spool.written() > written && !oldest_unsent) oldest_unsent = Clock::now();
  written = spool.written();
  update_telemetry();
}

void Publisher::Impl::publish_due(Clock::time_point now, bool stopping) {
  while (flight.size() < window) {
    const auto unsent = written - sent;
    if (unsent == 0) {
      oldest_unsent.reset();
      return;
    }
    const bool due = unsent >= options.batch || stopping || sent < earlier_end ||
                     (oldest_unsent && now - *oldest_unsent >= options.interval);
    if (!due) return;
    std::size_t count = 0;
    {
      std::lock_guard lock(spool_mutex);
      count = spool.read(sent, std::span(batch_records.data(), std::min(options.batch, batch_records.size())));
    }
    // One run a batch.
    for (std::size_t i = 1; i < count; ++i) {
      if (batch_records[i].run != batch_records[0].run) {
        count = i;
        break;
      }
    }
    batch_text.clear();
    append_batch(batch_text, std::span(batch_records.data(), count));
    const auto mid = connection->publish(readings_topic(options.board), batch_text, false);
    if (!mid) return;
    flight.push_back({*mid, sent, sent + count});
    sent += count;
    if (sent == written) oldest_unsent.reset();
  }
}

void Publisher::Impl::publish_status(bool online) {
  StatusFigures status;
  status.online = online;
  status.run = run_id;
  status.device = options.device;
  status.port = web::name(static_cast<web::PortState>(telemetry.port.load()));
  status.readings = telemetry.readings;
  status.rate = online ? telemetry.rate.load() : 0.0;
  status.bad_lines = telemetry.bad_lines;
  status.gaps = telemetry.gaps;
  status.lost = telemetry.mqtt_lost;
  status.spooled = telemetry.spooled;
  status.spool_bytes = telemetry.spool_bytes;
  status.spool_capacity = telemetry.spool_capacity;
  if (const auto mid = connection->publish(status_topic(options.board), status_json(status), true)) status_mid = *mid;
}

void Publisher::Impl::acknowledged(int mid) {
  if (status_mid == mid) {
    status_mid.reset();
    return;
  }
  for (auto& batch : flight) {
    if (batch.mid == mid) batch.acknowledged = true;
  }
  std::uint64_t count = 0;
  std::lock_guard lock(spool_mutex);
  while (!flight.empty() && flight.front().acknowledged) {
    count += flight.front().end - flight.front().begin;
    spool.release(flight.front().end);
    flight.pop_front();
  }
  if (count > 0) {
    telemetry.published += count;
    update_telemetry();
  }
}

void Publisher::Impl::connected() {
  // A fresh session: whatever was unacknowledged goes again, in order.
  flight.clear();
  status_mid.reset();
  std::lock_guard lock(spool_mutex);
  sent = spool.head();
  next_status = Clock::now();
  telemetry.mqtt = MqttState::connected;
  if (!ever_connected) {
    note("MQTT: publishing to " + url_text + " as adcstream/" + options.board + "/");
  } else if (down_since) {
    note("MQTT: " + url_text + " is back after " + seconds_text(Clock::now() - *down_since) + "; sending the " +
         std::to_string(spool.size()) + " readings kept meanwhile");
  }
  ever_connected = true;
  down_since.reset();
  said_down = false;
}

void Publisher::Impl::lost(const std::string& why) {
  const bool was_connected = telemetry.mqtt == MqttState::connected;
  telemetry.mqtt = MqttState::disconnected;
  flight.clear();
  status_mid.reset();
  if (!down_since) down_since = Clock::now();
  if (!connection->fatal().empty() || said_down) return;
  said_down = true;
  std::lock_guard lock(spool_mutex);
  const std::string keep = "keeping readings in the spool " + spool.path() + " (up to " +
                           posix::byte_size(options.spool_bytes) + ") until it answers";
  if (was_connected) {
    note("MQTT: lost " + url_text + " (" + why + "); " + keep);
  } else {
    note("MQTT: cannot reach " + url_text + " (" + why + "); " + keep);
  }
}

void Publisher::Impl::run(std::stop_token stop) {
  try {
    std::optional<Clock::time_point> stop_at;
    for (;;) {
      const auto now = Clock::now();
      if (stop.stop_requested() && !stop_at) stop_at = now;
      look_at_spool();
      if (!connection->fatal().empty()) {
        fail(Failure(Exit::mqtt_refused, "MQTT: " + url_text + ": " + connection->fatal()));
        break;
      }
      if (connection->state() == Connection::State::connected) {
        publish_due(now, stop_at.has_value());
        if (!stop_at && now >= next_status && !status_mid) {
          publish_status(true);
          next_status = now + status_interval;
        }
      }
      if (stop_at && (now - *stop_at >= stop_budget || connection->state() != Connection::State::connected ||
                      (flight.empty() && sent == written))) {
        break;
      }
      connection->set_waiting(!flight.empty());
      const bool busy = connection->state() == Connection::State::connected && flight.size() < window &&
                        written - sent >= options.batch;
      connection->step(busy ? 0ms : stop_at ? 10ms : 50ms);
    }
    if (connection->state() == Connection::State::connected) {
      // Goodbye with the final figures, in place of the will.
      publish_status(false);
      const auto end = Clock::now() + close_budget;
      while (status_mid && Clock::now() < end && connection->state() == Connection::State::connected) {
        connection->step(10ms);
      }
    }
    connection->close(close_budget);
    telemetry.mqtt = MqttState::disconnected;
  } catch (const Failure& error) {
    fail(error);
  }
}

Publisher::Publisher(const PublisherOptions& options, Telemetry& telemetry)
    : impl_(std::make_unique<Impl>(options, telemetry)) {}

Publisher::~Publisher() {
  if (impl_->thread.joinable()) finish();
}

void Publisher::add(std::uint64_t seq, std::chrono::system_clock::time_point time, std::uint16_t value) {
  auto& impl = *impl_;
  std::lock_guard lock(impl.spool_mutex);
  if (impl.spool.append({impl.run_id, seq, micros(time), value})) return;
  if (impl.spool_lost++ == 0) impl.first_lost = seq;
}

void Publisher::flush() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.spool_mutex);
  impl.spool.flush();
  impl.update_telemetry();
  if (impl.spool_lost > 0 && !impl.said_lost) {
    impl.said_lost = true;
    impl.note("MQTT: the spool " + impl.spool.path() + " is full (" + posix::byte_size(impl.options.spool_bytes) +
              "): readings from seq " + std::to_string(impl.first_lost) +
              " on are lost while the broker takes none; the status and the summary count them");
  }
}

int Publisher::wake_fd() const { return impl_->wake.get(); }

std::vector<std::string> Publisher::take_notes() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto ignored = ::read(impl_->wake.get(), &count, sizeof count);
  std::vector<std::string> out;
  std::lock_guard lock(impl_->mutex);
  for (auto& text : impl_->notes) {
    if (!text.empty()) out.push_back(std::move(text));
  }
  impl_->notes.clear();
  if (impl_->notes_cut > 0) {
    out.push_back("MQTT: " + std::to_string(impl_->notes_cut) + " more notes not shown");
    impl_->notes_cut = 0;
  }
  return out;
}

std::optional<Failure> Publisher::failure() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failure;
}

Publisher::Summary Publisher::finish() {
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  auto& impl = *impl_;
  std::lock_guard lock(impl.spool_mutex);
  impl.spool.flush();
  impl.update_telemetry();
  return {impl.telemetry.published, impl.spool.size(), impl.telemetry.mqtt_lost, impl.spool.path()};
}

}  // namespace adcmon::mqtt
