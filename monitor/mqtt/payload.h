// What adcmon publishes, under adcstream/BOARD/:
//   readings  {"run":R,"readings":[[SEQ,TIME_US,VALUE],...]}, QoS 1, one
//             message per batch; R is the publishing run's start and TIME_US
//             the reading's time, both µs since the epoch (UTC). A reading
//             may come twice (QoS 1 after a reconnect): (R, SEQ) names it.
//   status    retained, QoS 1: {"state":"online"|"offline","run":R,...} with
//             the run's figures; "offline" is also the broker's last will.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spool.h"

namespace adcmon::mqtt {

std::string readings_topic(const std::string& board);
std::string status_topic(const std::string& board);

// Readings of one run.
void append_batch(std::string& out, std::span<const SpoolRecord> records);

struct Batch {
  std::uint64_t run = 0;
  std::vector<SpoolRecord> readings;
};
// nullopt, with `why`, for anything but a batch as append_batch writes it
// (values within 0 to 65535, at most `max_readings` of them).
std::optional<Batch> parse_batch(std::string_view payload, std::size_t max_readings, std::string& why);

struct StatusFigures {
  bool online = false;
  std::uint64_t run = 0;
  std::string device;
  std::string port;  // the port's state, web::name(PortState)
  std::uint64_t readings = 0;
  double rate = 0;
  std::uint64_t bad_lines = 0;
  std::uint64_t gaps = 0;
  std::uint64_t lost = 0;  // readings the spool had no room for
  std::uint64_t spooled = 0;
  std::uint64_t spool_bytes = 0;
  std::uint64_t spool_capacity = 0;
  bool operator==(const StatusFigures&) const = default;
};
std::string status_json(const StatusFigures& status);
// The will: all a broker can say once the publisher is gone.
std::string offline_json(std::uint64_t run);
// Missing fields stay at their defaults; nullopt for what is not a status.
std::optional<StatusFigures> parse_status(std::string_view payload);

}  // namespace adcmon::mqtt
