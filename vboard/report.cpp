#include "report.h"

#include <cstdio>

namespace vboard {

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

std::string report_json(const Machine& machine, const RunResult& result, double host_seconds,
                        std::optional<std::uint64_t> delivered) {
  const auto s = machine.stats();
  const double virtual_s = to_seconds(s.now);
  const auto per_virtual_second = [&](double x) { return virtual_s > 0 ? x / virtual_s : 0.0; };
  std::string faults = "[";
  for (const auto& d : machine.diagnostics()) {
    if (faults.size() > 1) faults += ",";
    const char* prefix = d.severity == Diagnostic::Severity::fault     ? ""
                         : d.severity == Diagnostic::Severity::warning ? "warning: "
                                                                        : "notice: ";
    faults += json_string(prefix + d.text);
  }
  faults += "]";
  const std::string delivered_field = delivered ? ",\"bytes_delivered\":" + std::to_string(*delivered) : "";
  return "{\"lines\":" + std::to_string(s.lines) + ",\"bytes\":" + std::to_string(s.bytes) + delivered_field +
         ",\"virtual_s\":" + number(virtual_s) + ",\"lines_per_s\":" + number(per_virtual_second(double(s.lines))) +
         ",\"wire_utilisation\":" + number(per_virtual_second(double(s.bytes) * to_seconds(1) * s.frame_ticks)) +
         ",\"instructions\":" + std::to_string(s.instructions) + ",\"stack_bytes\":" + std::to_string(s.stack_bytes) +
         ",\"host_s\":" + number(host_seconds) +
         ",\"speed_factor\":" + number(host_seconds > 0 ? virtual_s / host_seconds : 0.0) +
         ",\"system_clock_hz\":" + std::to_string(machine.board().system_control().system_hz()) +
         ",\"uart0_frames\":" + std::to_string(s.wire_frames) + ",\"uart0_baud_measured\":" +
         number(s.wire_ticks > 0 ? static_cast<double>(s.wire_bits) / to_seconds(s.wire_ticks) : 0.0) +
         ",\"uart0_baud_nominal\":" + number(machine.board().uart0().baud()) +
         ",\"faults\":" + faults +
         ",\"exit_code\":" + std::to_string(static_cast<int>(result.exit_code)) + "}";
}

bool print_report(const std::string& json) {
  return std::fprintf(stderr, "%s\n", json.c_str()) >= 0 && std::fflush(stderr) == 0;
}

}  // namespace vboard
