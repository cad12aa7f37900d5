#include "json.h"

#include <cstdio>
#include <string_view>

#include "csv_writer.h"

namespace adcmon::web {

namespace {

// A JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

void append_json(std::string& out, const Reading& reading, double vref) {
  char text[48];
  out += "{\"seq\":";
  out += std::to_string(reading.seq);
  out += ",\"time\":\"";
  append_iso8601_utc(out, reading.time);
  std::snprintf(text, sizeof text, "\",\"value\":%u,\"volts\":%.4f", static_cast<unsigned>(reading.value),
                volts_at_pe3(reading.value, vref));
  out += text;
  out += reading.after_gap ? ",\"gap\":true}" : "}";
}

void append_json(std::string& out, const std::vector<Reading>& readings, double vref) {
  out += '[';
  for (std::size_t i = 0; i < readings.size(); ++i) {
    if (i > 0) out += ',';
    append_json(out, readings[i], vref);
  }
  out += ']';
}

std::string status_json(const Status& status, const Capture& capture) {
  std::string out = "{\"device\":";
  append_json_string(out, capture.device);
  out += ",\"started\":\"" + iso8601_utc(capture.started) + "\",\"port\":\"" + name(status.port) + "\"";
  char text[512];
  std::snprintf(text, sizeof text,
                ",\"vref\":%.6g,\"full_scale\":%u,\"full_scale_volts\":%.4f,\"readings\":%llu,\"oldest\":%llu,"
                "\"bad_lines\":%llu,\"lost\":%llu",
                capture.vref, static_cast<unsigned>(full_scale), volts_at_pe3(full_scale, capture.vref),
                static_cast<unsigned long long>(status.readings), static_cast<unsigned long long>(status.oldest),
                static_cast<unsigned long long>(status.bad_lines), static_cast<unsigned long long>(status.lost));
  out += text;
  if (status.readings == 0) {
    out += ",\"last\":null,\"volts\":null,\"min\":null,\"mean\":null,\"max\":null,\"rate\":0}";
    return out;
  }
  std::snprintf(text, sizeof text, ",\"last\":%u,\"volts\":%.4f,\"min\":%u,\"mean\":%.1f,\"max\":%u,\"rate\":%.1f}",
                static_cast<unsigned>(status.last), volts_at_pe3(status.last, capture.vref),
                static_cast<unsigned>(status.min), status.mean, static_cast<unsigned>(status.max), status.rate);
  out += text;
  return out;
}

}  // namespace adcmon::web
