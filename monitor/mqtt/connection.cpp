#include "connection.h"

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "exit_codes.h"
#include "input_file.h"
#include "web/quiet_thread.h"

namespace adcmon::mqtt {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int keepalive_seconds = 5;
constexpr auto first_pause = 250ms;
constexpr auto longest_pause = 2000ms;
// Batches and statuses that may wait for their acknowledgement; the
// publisher keeps below it, so that the library never queues a message of
// its own.
constexpr int inflight = 64;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::atomic<int> running_connects{0};

std::string error_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// The library's error line, short:
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
// becomes "OpenSSL: certificate verify failed".
std::string error_line(const char* text) {
  std::string line = text;
  if (line.find("OpenSSL Error") != std::string::npos) {
    const auto routine = line.rfind(':');
    if (routine != std::string::npos && routine + 1 < line.size()) line = "OpenSSL: " + line.substr(routine + 1);
  }
  if (line.size() > 200) line.resize(200);
  return line;
}

// The library's last error line, for the attempt's failure message.
void keep_error(std::string& to, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) to = error_line(text);
}

}  // namespace

struct Connection::Client {
  struct Free {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
  };
  std::unique_ptr<mosquitto, Free> handle;
};

// A connect on its thread. Until `done` the thread owns everything but the
// mutex and the condition; the client's user data is this, for the log.
struct Connection::Connect {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int rc = MOSQ_ERR_SUCCESS;
  std::string why;  // error_text(rc), with the thread's errno
  std::string log_error;
  std::unique_ptr<Client> client;
};

bool Connection::connects_running() { return running_connects.load() > 0; }

Connection::Connection(ConnectionOptions options, Events events)
    : options_(std::move(options)), events_(std::move(events)) {
  init_library();
  if (!options_.ca_file.empty()) {
    try {
      posix::check_readable(options_.ca_file);
    } catch (const posix::InputError& error) {
      throw Failure(Exit::usage, std::string("--mqtt-ca: ") + error.what());
    }
  }
}

Connection::~Connection() = default;

void Connection::attempt() {
  log_error_.clear();
  const auto now = Clock::now();
  since_ = now;
  pause_ = pause_ == 0ms ? first_pause : std::min(pause_ * 2, std::chrono::milliseconds(longest_pause));
  next_attempt_ = now + pause_;

  auto connect = std::make_shared<Connect>();
  connect->client = std::make_unique<Client>();
  auto& client = connect->client;
  client->handle.reset(mosquitto_new(options_.client_id.c_str(), true, connect.get()));
  if (!client->handle) throw Failure(Exit::io_error, "MQTT: cannot make a client: " + error_text(MOSQ_ERR_ERRNO));
  mosquitto* m = client->handle.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, inflight);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The connect's only callback: the others are the Connection's, set once
  // the client is back in its hands (take_connect).
  mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
    keep_error(static_cast<Connect*>(self)->log_error, level, text);
  });
  if (options_.credentials) {
    const auto& c = *options_.credentials;
    if (mosquitto_username_pw_set(m, c.username.c_str(), c.password.empty() ? nullptr : c.password.c_str()) !=
        MOSQ_ERR_SUCCESS) {
      throw Failure(Exit::usage, "MQTT: the user name is not valid UTF-8");
    }
  }
  if (options_.will) {
    const auto& w = *options_.will;
    mosquitto_will_set(m, w.topic.c_str(), static_cast<int>(w.payload.size()), w.payload.data(), 1, true);
  }
  if (options_.url.tls) {
    int rc = MOSQ_ERR_SUCCESS;
    if (options_.ca_file.empty()) {
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(m, options_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) throw Failure(Exit::usage, "--mqtt-ca " + options_.ca_file + ": " + error_text(rc));
  }

  ++running_connects;
  try {
    web::quiet_thread([connect, host = options_.url.host, port = options_.url.port]() mutable {
      const int rc = mosquitto_connect_async(connect->client->handle.get(), host.c_str(), port, keepalive_seconds);
      std::string why = rc == MOSQ_ERR_SUCCESS ? std::string() : error_text(rc);
      {
        std::lock_guard lock(connect->mutex);
        connect->rc = rc;
        connect->why = std::move(why);
        connect->done = true;
      }
      connect->finished.notify_all();
      connect.reset();  // and with it the client, if the Connection has let it go
      --running_connects;
    }).detach();
  } catch (const std::system_error& error) {
    --running_connects;
    throw Failure(Exit::io_error, std::string("MQTT: cannot start a thread to connect: ") + error.what());
  }
  connect_ = std::move(connect);
  said_slow_ = false;
  state_ = State::connecting;
}

void Connection::take_connect(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(connect_->mutex);
    if (!connect_->finished.wait_for(lock, timeout, [&] { return connect_->done; })) {
      lock.unlock();
      if (!said_slow_ && Clock::now() - since_ > connect_limit) {
        // Said, not dropped: a second lookup would wait on the same server.
        said_slow_ = true;
        if (events_.waiting) {
          events_.waiting("the name lookup of " + options_.url.host + " has had no answer for " +
                       std::to_string(connect_limit.count()) + " s");
        }
      }
      return;
    }
  }
  const auto connect = std::exchange(connect_, nullptr);
  client_ = std::move(connect->client);
  log_error_ = std::move(connect->log_error);
  mosquitto* m = client_->handle.get();
  mosquitto_user_data_set(m, this);
  // Nothing may throw through the library's C frames: an exception waits
  // in pending_ until mosquitto_loop has returned.
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int rc) {
    auto& connection = *static_cast<Connection*>(self);
    connection.guard([&] { connection.on_connect(rc); });
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
    auto& connection = *static_cast<Connection*>(self);
    connection.since_ = Clock::now();
    if (connection.events_.acknowledged) connection.guard([&] { connection.events_.acknowledged(mid); });
  });
  mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* message) {
    auto& connection = *static_cast<Connection*>(self);
    connection.since_ = Clock::now();
    if (connection.events_.message) connection.guard([&] { connection.events_.message(*message); });
  });
  mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
    keep_error(static_cast<Connection*>(self)->log_error_, level, text);
  });
  since_ = Clock::now();  // connect_limit is for the broker's answer, from here
  if (connect->rc != MOSQ_ERR_SUCCESS) fail(connect->rc, connect->why);
}

void Connection::fail(int rc, const std::string& why) {
  // The library names the TLS failure only in its log.
  const bool tls = rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE || log_error_.starts_with("OpenSSL");
  if (!tls) return drop(why);
  fatal_ = "TLS: " + (log_error_.empty() ? why : log_error_);
  if (fatal_.find("certificate verify failed") != std::string::npos) {
    fatal_ += " (is --mqtt-ca the CA that signed the broker's certificate, for this host name?)";
  }
  drop(fatal_);
}

void Connection::drop(const std::string& why) {
  client_.reset();
  state_ = State::down;
  waiting_ = false;
  if (events_.lost) events_.lost(why);
}

template <typename F>
void Connection::guard(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    if (!pending_) pending_ = std::current_exception();
  }
}

void Connection::on_connect(int rc) {
  if (rc != 0) {
    fatal_ = std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
    // Not from inside the library's callback: step() drops it.
    return;
  }
  state_ = State::connected;
  pause_ = 0ms;
  since_ = Clock::now();
  for (const auto& topic : options_.subscriptions) {
    mosquitto_subscribe(client_->handle.get(), nullptr, topic.c_str(), 1);
  }
  if (events_.connected) events_.connected();
}

void Connection::step(std::chrono::milliseconds timeout) {
  if (!fatal_.empty()) {
    if (client_) {
      client_.reset();
      state_ = State::down;
    }
    return;
  }
  if (connect_) return take_connect(timeout);
  auto now = Clock::now();
  if (!client_) {
    if (now < next_attempt_) {
      // Nothing to run: sleep the pause away, up to `timeout`.
      const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt_ - now), timeout);
      if (wait > 0ms) std::this_thread::sleep_for(wait);
      return;
    }
    attempt();
    return take_connect(timeout);
  }
  const int rc = mosquitto_loop(client_->handle.get(), static_cast<int>(timeout.count()), 1);
  if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
  if (!fatal_.empty()) return drop(fatal_);
  if (rc != MOSQ_ERR_SUCCESS) return fail(rc, error_text(rc));
  now = Clock::now();
  if (state_ == State::connecting && now - since_ > connect_limit) {
    return drop("no answer within " + std::to_string(connect_limit.count()) + " s");
  }
  if (state_ == State::connected && waiting_ && now - since_ > stall_limit) {
    return drop("no acknowledgement for " + std::to_string(stall_limit.count()) + " s");
  }
}

std::optional<int> Connection::publish(const std::string& topic, const std::string& payload, bool retain) {
  if (state_ != State::connected) return std::nullopt;
  int mid = 0;
  const int rc = mosquitto_publish(client_->handle.get(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    drop(error_text(rc));
    return std::nullopt;
  }
  return mid;
}

void Connection::set_waiting(bool waiting) {
  if (waiting && !waiting_) since_ = Clock::now();
  waiting_ = waiting;
}

void Connection::close(std::chrono::milliseconds limit) {
  connect_.reset();  // a connect still running ends by itself
  if (!client_) {
    state_ = State::down;
    return;
  }
  if (state_ == State::connected) {
    mosquitto_disconnect(client_->handle.get());
    const auto end = Clock::now() + limit;
    // Until the library has sent it and closed the socket.
    while (Clock::now() < end && mosquitto_loop(client_->handle.get(), 20, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  client_.reset();
  state_ = State::down;
}

}  // namespace adcmon::mqtt
