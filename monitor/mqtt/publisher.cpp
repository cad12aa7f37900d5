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
#include "web/spsc_queue.h"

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
// Ten minutes at the board's rate, a second of a flood; the thread takes
// them every few tens of milliseconds.
constexpr std::size_t queue_capacity = 65'536;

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
  struct Arrival {
    std::uint64_t seq;
    std::int64_t time_us;
    std::uint16_t value;
  };
  struct InFlight {
    int mid;
    std::uint64_t begin;
    std::uint64_t end;  // spool index after its last reading
    bool acknowledged = false;
  };

  Impl(const PublisherOptions& options, Telemetry& telemetry);
  void run(std::stop_token stop);
  void take_arrivals();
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
  Spool spool;
  std::uint64_t earlier_end;  // the spool's records before this one are an earlier run's: sent at once
  std::optional<Connection> connection;
  web::SpscQueue<Arrival> queue{queue_capacity};
  std::atomic<std::uint64_t> queue_lost{0};
  posix::UniqueFd wake;

  mutable std::mutex mutex;  // notes and failure
  std::vector<std::string> notes;
  std::uint64_t notes_cut = 0;
  std::optional<Failure> failure;

  // The thread's own.
  std::deque<InFlight> flight;
  std::optional<int> status_mid;
  std::uint64_t sent = 0;  // spool index of the next reading to publish
  std::optional<Clock::time_point> oldest_unsent;
  Clock::time_point next_status{};
  std::optional<Clock::time_point> down_since;
  bool ever_connected = false;
  bool said_down = false;
  bool said_lost = false;
  std::uint64_t spool_lost = 0;
  std::string batch_text;
  std::array<SpoolRecord, max_batch> batch_records{};

  std::jthread thread;  // last
};

Publisher::Impl::Impl(const PublisherOptions& options, Telemetry& telemetry)
    : options(options),
      telemetry(telemetry),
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
                                         });
  sent = spool.head();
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

void Publisher::Impl::update_telemetry() {
  telemetry.spooled = spool.size();
  telemetry.spool_bytes = spool.size() * Spool::record_bytes;
  telemetry.mqtt_lost = spool_lost + queue_lost.load(std::memory_order_relaxed);
}

void Publisher::Impl::take_arrivals() {
  const auto before = spool.tail();
  std::uint64_t first_lost = 0;
  std::uint64_t lost_now = 0;
  queue.drain([&](const Arrival& a) {
    if (!spool.append({run_id, a.seq, a.time_us, a.value})) {
      if (lost_now++ == 0) first_lost = a.seq;
    }
  });
  spool.flush();
  if (spool.tail() > before && !oldest_unsent) oldest_unsent = Clock::now();
  const auto dropped = queue_lost.load(std::memory_order_relaxed);
  if ((lost_now > 0 || dropped > 0) && !said_lost) {
    said_lost = true;
    if (lost_now > 0) {
      note("MQTT: the spool " + spool.path() + " is full (" + posix::byte_size(options.spool_bytes) +
           "): readings from seq " + std::to_string(first_lost) +
           " on are lost while the broker takes none; the status and the summary count them");
    } else {
      note("MQTT: the publisher fell behind the port: readings are lost; the status and the summary count them");
    }
  }
  spool_lost += lost_now;
  update_telemetry();
}

void Publisher::Impl::publish_due(Clock::time_point now, bool stopping) {
  while (flight.size() < window) {
    const auto unsent = spool.tail() - sent;
    if (unsent == 0) {
      oldest_unsent.reset();
      return;
    }
    const bool due = unsent >= options.batch || stopping || sent < earlier_end ||
                     (oldest_unsent && now - *oldest_unsent >= options.interval);
    if (!due) return;
    auto count = spool.read(sent, std::span(batch_records.data(), std::min(options.batch, batch_records.size())));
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
    if (sent == spool.tail()) oldest_unsent.reset();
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
      take_arrivals();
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
                      (flight.empty() && sent == spool.tail()))) {
        break;
      }
      connection->set_waiting(!flight.empty());
      const bool busy = connection->state() == Connection::State::connected && flight.size() < window &&
                        spool.tail() - sent >= options.batch;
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
    take_arrivals();
    // The port's loop may still add: a failure ends the run, but what comes
    // until then is kept for the next run.
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(20ms);
      take_arrivals();
    }
    take_arrivals();
  } catch (const Failure& error) {
    fail(error);
  }
}

Publisher::Publisher(const PublisherOptions& options, Telemetry& telemetry)
    : impl_(std::make_unique<Impl>(options, telemetry)) {}

Publisher::~Publisher() {
  if (impl_->thread.joinable()) finish();
}

void Publisher::add(std::uint64_t seq, std::chrono::system_clock::time_point time, std::uint16_t value) noexcept {
  if (!impl_->queue.try_push({seq, micros(time), value})) impl_->queue_lost.fetch_add(1, std::memory_order_relaxed);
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
  impl.update_telemetry();
  return {impl.telemetry.published, impl.spool.size(), impl.telemetry.mqtt_lost, impl.spool.path()};
}

}  // namespace adcmon::mqtt
