#include "broker.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <thread>

#include "unique_fd.h"

namespace adcmon::testing {

int free_port() {
  posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

std::string Broker::program() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

Broker::Broker(const std::filesystem::path& dir, BrokerConfig config) : dir_(dir), config_(std::move(config)) {
  start();
}

Broker::~Broker() {
  if (process_) {
    thaw();
    stop();
  }
}

std::string Broker::url() const {
  return (config_.certificate.empty() ? "mqtt://127.0.0.1:" : "mqtts://localhost:") + std::to_string(port_);
}

void Broker::start() {
  if (process_) throw std::logic_error("the broker runs already");
  // A port just found free may be taken by the time the broker binds it: another one then.
  const bool first = port_ == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (first) port_ = free_port();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    // Run as root, the broker would switch to the user mosquitto, which
    // cannot write the test's directory.
    if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr) conf += std::string("user ") + user->pw_name + "\n";
    conf += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (config_.password_file.empty()) {
      conf += "allow_anonymous true\n";
    } else {
      conf += "allow_anonymous false\npassword_file " + config_.password_file + "\n";
    }
    if (!config_.certificate.empty()) conf += "certfile " + config_.certificate + "\nkeyfile " + config_.key + "\n";
    if (config_.persistence) {
      conf += "persistence true\npersistence_location " + (dir_ / "broker-data").string() + "/\n";
      conf += "max_queued_messages 100000\n";
      std::filesystem::create_directories(dir_ / "broker-data");
    }
    write_file(dir_ / "mosquitto.conf", conf);
    const std::string name = "mosquitto-" + std::to_string(++starts_);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program(), "-c", (dir_ / "mosquitto.conf").string()},
                                              dir_, name);
    const bool up = eventually([&] {
      const auto err = process_->err();
      return err.find(" running") != std::string::npos || err.find("Error") != std::string::npos;
    }, 10s);
    if (up && process_->err().find("Error") == std::string::npos) return;
    process_.reset();
    if (!first) std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " + log());
}

void Broker::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(10s);
  process_.reset();
}

void Broker::freeze() { process_->signal(SIGSTOP); }
void Broker::thaw() {
  if (process_) process_->signal(SIGCONT);
}

std::string Broker::log() const {
  std::string text;
  for (int i = 1; i <= starts_; ++i) text += read_file(dir_ / ("mosquitto-" + std::to_string(i) + ".stderr"));
  return text;
}

Subscriber::Subscriber(int port, const std::string& topic, const std::string& id) : topic_(topic) {
  mosquitto_lib_init();
  client_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), this);
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_message_callback_set(client_, on_message);
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  if (mosquitto_connect_async(client_, "127.0.0.1", port, 5) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("the subscriber cannot connect");
  }
  if (!eventually([&] { return connected(); }, 10s)) throw std::runtime_error("the subscriber did not connect");
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
  auto& s = *static_cast<Subscriber*>(self);
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, s.topic_.c_str(), 1);
  std::lock_guard lock(s.mutex_);
  s.connected_ = true;
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& s = *static_cast<Subscriber*>(self);
  std::lock_guard lock(s.mutex_);
  s.messages_.push_back({message->topic, std::string(static_cast<const char*>(message->payload),
                                                     static_cast<std::size_t>(message->payloadlen)),
                         message->retain});
}

bool Subscriber::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::vector<Message> Subscriber::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<Message> Subscriber::on(const std::string& topic) const {
  std::vector<Message> out;
  for (auto& m : messages()) {
    if (m.topic == topic) out.push_back(std::move(m));
  }
  return out;
}

std::vector<Published> readings_of(const std::vector<Message>& messages) {
  std::vector<Published> out;
  for (const auto& m : messages) {
    if (!m.topic.ends_with("/readings")) continue;
    const auto json = nlohmann::json::parse(m.payload);
    const auto run = json.at("run").get<std::uint64_t>();
    for (const auto& r : json.at("readings")) {
      out.push_back({run, r.at(0).get<std::uint64_t>(), r.at(1).get<std::int64_t>(), r.at(2).get<unsigned>()});
    }
  }
  return out;
}

std::vector<Published> distinct(const std::vector<Published>& readings) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<Published> out;
  for (const auto& r : readings) {
    if (seen.insert({r.run, r.seq}).second) out.push_back(r);
  }
  return out;
}

std::optional<Message> last_with(const std::vector<Message>& messages, const std::string& topic,
                                 const std::string& text) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->topic == topic && it->payload.find(text) != std::string::npos) return *it;
  }
  return std::nullopt;
}

}  // namespace adcmon::testing
