// The run's figures as the port's loop and the MQTT publisher keep them,
// for the ones that read them from other threads (/metrics, the retained
// status): plain atomics, so that the loop never waits to update them.
#pragma once

#include <atomic>
#include <cstdint>

namespace adcmon {

enum class MqttState : int { off, connecting, connected, disconnected };
inline const char* name(MqttState state) {
  switch (state) {
    case MqttState::off: return "off";
    case MqttState::connecting: return "connecting";
    case MqttState::connected: return "connected";
    case MqttState::disconnected: return "disconnected";
  }
  return "unknown";
}

struct Telemetry {
  // The port's loop.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> readings{0};
  std::atomic<std::uint64_t> bad_lines{0};
  std::atomic<std::uint64_t> gaps{0};  // the port went away and came back
  std::atomic<int> last{-1};           // -1 before the first reading
  std::atomic<double> rate{0};         // lines per second over the last second
  std::atomic<int> port{0};            // web::PortState

  // The MQTT publisher.
  std::atomic<MqttState> mqtt{MqttState::off};
  std::atomic<std::uint64_t> published{0};      // readings the broker acknowledged
  std::atomic<std::uint64_t> mqtt_lost{0};      // readings the spool had no room for
  std::atomic<std::uint64_t> spooled{0};        // readings in the spool, not yet acknowledged
  std::atomic<std::uint64_t> spool_bytes{0};    // what they take
  std::atomic<std::uint64_t> spool_capacity{0};  // bytes
};

}  // namespace adcmon
