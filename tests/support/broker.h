// Debian's mosquitto broker for a test, on a free loopback port, with a
// configuration of the test's own in a temporary directory; stopped,
// started again on the same port, or frozen (SIGSTOP: it still accepts
// connections, in the kernel, and answers none) as the test says. And an
// MQTT subscriber on libmosquitto that keeps what it receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

struct mosquitto;
struct mosquitto_message;

namespace adcmon::testing {

struct BrokerConfig {
  static BrokerConfig persistent() {
    BrokerConfig config;
    config.persistence = true;
    return config;
  }
  std::string password_file;  // empty: anonymous clients allowed
  std::string certificate;    // with key: a TLS listener
  std::string key;
  bool persistence = false;   // sessions and queued messages survive a restart
};

class Broker {
 public:
  // The path of Debian's broker, or empty when it is not installed.
  static std::string program();

  Broker(const std::filesystem::path& dir, BrokerConfig config = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  std::string url() const;  // mqtt://127.0.0.1:PORT, or mqtts://localhost:PORT with TLS
  void start();             // on the same port as before, if it ran
  void stop();              // SIGTERM, and waits for it (it saves its sessions)
  void freeze();            // SIGSTOP
  void thaw();              // SIGCONT
  bool running() const { return process_ != nullptr; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  BrokerConfig config_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A message as the subscriber got it.
struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Subscriber {
 public:
  // Subscribes to `topic` at QoS 1 on every connect; `id` non-empty asks for
  // a session the broker keeps while the subscriber is away.
  Subscriber(int port, const std::string& topic, const std::string& id = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool connected() const;
  std::vector<Message> messages() const;
  std::vector<Message> on(const std::string& topic) const;

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  std::string topic_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  bool connected_ = false;
  mosquitto* client_ = nullptr;
};

// A reading as the batches carry it.
struct Published {
  std::uint64_t run;
  std::uint64_t seq;
  std::int64_t time_us;
  unsigned value;
  bool operator==(const Published&) const = default;
};
// Every reading of the batches among `messages`, in the order they came,
// duplicates included.
std::vector<Published> readings_of(const std::vector<Message>& messages);
// The same, once each: a reading again ((run, seq) seen before) is dropped.
std::vector<Published> distinct(const std::vector<Published>& readings);

// The newest message on `topic` whose payload contains `text`.
std::optional<Message> last_with(const std::vector<Message>& messages, const std::string& topic,
                                 const std::string& text = {});

// A free TCP port on 127.0.0.1, just now.
int free_port();

}  // namespace adcmon::testing
