#include "payload.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace adcmon::mqtt {

std::string readings_topic(const std::string& board) { return "adcstream/" + board + "/readings"; }
std::string status_topic(const std::string& board) { return "adcstream/" + board + "/status"; }

void append_batch(std::string& out, std::span<const SpoolRecord> records) {
  out += "{\"run\":";
  out += std::to_string(records.empty() ? 0 : records.front().run);
  out += ",\"readings\":[";
  bool first = true;
  for (const auto& record : records) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += std::to_string(record.seq);
    out += ',';
    out += std::to_string(record.time_us);
    out += ',';
    out += std::to_string(record.value);
    out += ']';
  }
  out += "]}";
}

std::optional<Batch> parse_batch(std::string_view payload, std::size_t max_readings, std::string& why) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  const auto run = json.find("run");
  const auto readings = json.find("readings");
  if (run == json.end() || !run->is_number_unsigned() || readings == json.end() || !readings->is_array()) {
    why = "expected {\"run\":R,\"readings\":[...]}";
    return std::nullopt;
  }
  if (readings->size() > max_readings) {
    why = "more than " + std::to_string(max_readings) + " readings";
    return std::nullopt;
  }
  Batch batch{run->get<std::uint64_t>(), {}};
  batch.readings.reserve(readings->size());
  for (const auto& item : *readings) {
    if (!item.is_array() || item.size() != 3 || !item[0].is_number_unsigned() || !item[1].is_number_integer() ||
        !item[2].is_number_unsigned() || item[2].get<std::uint64_t>() > 65535) {
      why = "a reading is [SEQ,TIME_US,VALUE] with VALUE 0 to 65535";
      return std::nullopt;
    }
    batch.readings.push_back({batch.run, item[0].get<std::uint64_t>(), item[1].get<std::int64_t>(),
                              static_cast<std::uint16_t>(item[2].get<std::uint64_t>())});
  }
  return batch;
}

std::string status_json(const StatusFigures& status) {
  nlohmann::ordered_json json{
      {"state", status.online ? "online" : "offline"},
      {"run", status.run},
      {"device", status.device},
      {"port", status.port},
      {"readings", status.readings},
      {"rate", std::round(status.rate * 10) / 10},
      {"bad_lines", status.bad_lines},
      {"gaps", status.gaps},
      {"lost", status.lost},
      {"spooled", status.spooled},
      {"spool_bytes", status.spool_bytes},
      {"spool_capacity", status.spool_capacity},
  };
  // A device name that is not UTF-8 is replaced, never a reason to throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string offline_json(std::uint64_t run) {
  return "{\"state\":\"offline\",\"run\":" + std::to_string(run) + "}";
}

std::optional<StatusFigures> parse_status(std::string_view payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto state = json.find("state");
  if (state == json.end() || !state->is_string()) return std::nullopt;
  StatusFigures status;
  status.online = *state == "online";
  const auto whole = [&](const char* key, std::uint64_t& to) {
    if (const auto it = json.find(key); it != json.end() && it->is_number_unsigned()) to = it->get<std::uint64_t>();
  };
  const auto text = [&](const char* key, std::string& to) {
    if (const auto it = json.find(key); it != json.end() && it->is_string()) to = it->get<std::string>();
  };
  whole("run", status.run);
  whole("readings", status.readings);
  whole("bad_lines", status.bad_lines);
  whole("gaps", status.gaps);
  whole("lost", status.lost);
  whole("spooled", status.spooled);
  whole("spool_bytes", status.spool_bytes);
  whole("spool_capacity", status.spool_capacity);
  text("device", status.device);
  text("port", status.port);
  if (const auto it = json.find("rate"); it != json.end() && it->is_number()) status.rate = it->get<double>();
  return status;
}

}  // namespace adcmon::mqtt
