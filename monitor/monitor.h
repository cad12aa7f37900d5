// One run of adcmon: the port, the parser and the views, until --count,
// --duration, a signal or a failure ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/url.h"
#include "web/endpoint.h"

namespace adcmon {

struct Options {
  std::string device;
  unsigned baud = 9600;
  bool reconnect = false;
  bool raw = false;    // one value a line on stdout, even on a terminal
  bool quiet = false;  // nothing on stdout
  std::string csv;     // empty: no CSV
  std::string plot;    // empty: no plot
  std::uint64_t count = 0;  // 0: no limit
  double duration = 0;      // seconds; 0: no limit
  double vref = 3.3;
  std::optional<web::Endpoint> web;  // where the live page is served; none: no page
  bool stdout_closed = false;  // it was, at the start: only --quiet can run

  // MQTT (mqtt/publisher.h): --mqtt publishes the port's readings, --from-mqtt
  // reads a board's from the broker instead of a port.
  std::string name;  // the board's, in the topics and /metrics; empty: from the device
  std::optional<mqtt::BrokerUrl> mqtt;
  std::optional<mqtt::BrokerUrl> from_mqtt;
  std::string mqtt_ca;           // empty: the system's certificates
  std::string mqtt_credentials;  // empty: the environment's, if any
  std::string mqtt_spool;        // empty: under $XDG_STATE_HOME/adcmon (~/.local/state/adcmon)
  std::uint64_t mqtt_spool_size = 64ull << 20;
  std::size_t mqtt_batch = 100;
  unsigned mqtt_interval_ms = 500;
};

// Returns the exit code (exit_codes.h); messages and the summary go to stderr.
int run(const Options& options);

// Where --mqtt keeps its spool unless told: Failure(Exit::usage) when
// neither XDG_STATE_HOME nor HOME is set.
std::string default_spool_path(const std::string& board);

}  // namespace adcmon
