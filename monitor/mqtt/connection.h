// One client's link to the broker over libmosquitto, run from the caller's
// thread a step at a time: it connects, and after a failure reconnects with
// a growing pause, each time on a fresh libmosquitto client, so that nothing
// unacknowledged hides inside the library across a reconnect (the publisher
// sends those again from its spool). A step never waits longer than it is
// told to; a connection that does not complete, or that stops answering
// while messages wait for their acknowledgement, is dropped and tried again.
//
// A broker that refuses the client (user name or password, not authorised)
// and a TLS failure (a certificate that the CA does not vouch for) do not go
// away by trying again: they are fatal(), with a one-line reason.
//
// libmosquitto looks the broker's name up inside mosquitto_connect_async,
// with getaddrinfo, which no timeout of ours reaches: a name server that does
// not answer holds it for the resolver's own timeouts (5 s a try, tens of
// seconds in all). So each connect runs on a short-lived thread of its own,
// which owns the client until the call returns; step() only waits for it, up
// to its timeout. One still running when the Connection goes (a stop) is
// left to end by itself: it touches nothing but what it owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "url.h"

struct mosquitto;
struct mosquitto_message;

namespace adcmon::mqtt {

struct ConnectionOptions {
  BrokerUrl url;
  std::string ca_file;  // mqtts only; empty: the system's certificate store
  std::optional<Credentials> credentials;
  std::string client_id;
  struct Will {
    std::string topic;
    std::string payload;
  };
  std::optional<Will> will;  // retained, QoS 1
  std::vector<std::string> subscriptions;  // QoS 1, made on each connect
};

class Connection {
 public:
  enum class State { down, connecting, connected };
  struct Events {
    std::function<void()> connected;
    std::function<void(const std::string& why)> lost;  // also a failed attempt
    std::function<void(int mid)> acknowledged;
    std::function<void(const mosquitto_message& message)> message;
    // A connect still inside the name lookup after connect_limit, said once;
    // it goes on waiting for the lookup, as a second one would wait on the same server.
    std::function<void(const std::string& why)> waiting;
  };

  // Throws Failure(Exit::usage) for options libmosquitto refuses (a CA file
  // that cannot be read, say).
  Connection(ConnectionOptions options, Events events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects if it is time to, and runs the network for up to `timeout`.
  void step(std::chrono::milliseconds timeout);
  State state() const { return state_; }
  // Non-empty once the broker refused us for good.
  const std::string& fatal() const { return fatal_; }

  // QoS 1; the message id, or nullopt when not connected (or the library
  // refused it: the connection is then dropped).
  std::optional<int> publish(const std::string& topic, const std::string& payload, bool retain);
  // Whether messages wait for their acknowledgement: a broker that goes
  // quiet then is stalled, and dropped after stall_limit.
  void set_waiting(bool waiting);
  // A DISCONNECT, so that the broker does not send the will; best effort
  // within `limit`.
  void close(std::chrono::milliseconds limit);

  static constexpr std::chrono::seconds connect_limit{5};
  static constexpr std::chrono::seconds stall_limit{10};

  // Connects left running by a Connection that has gone, maybe inside the
  // resolver: the process must then end without the libraries' exit
  // handlers, which such a thread could still wake into.
  static bool connects_running();

 private:
  struct Client;
  struct Connect;
  void attempt();
  void take_connect(std::chrono::milliseconds timeout);
  void fail(int rc, const std::string& why);
  void drop(const std::string& why);
  void on_connect(int rc);
  template <typename F>
  void guard(F&& f) noexcept;

  ConnectionOptions options_;
  Events events_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<Connect> connect_;  // while a connect runs on its thread
  bool said_slow_ = false;            // that it has not answered within connect_limit
  State state_ = State::down;
  std::string fatal_;
  std::string log_error_;  // the library's last error line in this attempt
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point since_{};  // of the attempt, or of the last sign of life
  std::chrono::milliseconds pause_{0};
  bool waiting_ = false;
  std::exception_ptr pending_;
};

}  // namespace adcmon::mqtt
