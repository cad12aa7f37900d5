#include "metrics.h"

#include <cstdio>

#include "feed.h"
#include "views.h"

namespace adcmon::web {

namespace {

class Writer {
 public:
  explicit Writer(const std::string& board) : label_("board=\"" + board + "\"") {}

  void family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(const char* name, double value, const char* extra_label = nullptr) {
    char number[40];
    std::snprintf(number, sizeof number, "%.15g", value);
    out_ += name;
    out_ += '{';
    out_ += label_;
    if (extra_label != nullptr) {
      out_ += ',';
      out_ += extra_label;
    }
    out_ += "} ";
    out_ += number;
    out_ += '\n';
  }
  void one(const char* name, const char* type, const char* help, double value) {
    family(name, type, help);
    sample(name, value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string label_;  // a board's name needs no escapes (url.h)
  std::string out_;
};

}  // namespace

std::string metrics_text(const MetricsSource& source) {
  const Telemetry& t = *source.telemetry;
  Writer w(source.board);
  w.one("adcmon_readings_total", "counter", "Readings taken from the stream.", static_cast<double>(t.readings.load()));
  w.one("adcmon_bad_lines_total", "counter", "Lines of the stream that were not a reading.",
        static_cast<double>(t.bad_lines.load()));
  w.one("adcmon_gaps_total", "counter", "Times the port went away and came back.", static_cast<double>(t.gaps.load()));
  w.one("adcmon_read_bytes_total", "counter", "Bytes read from the port.", static_cast<double>(t.bytes.load()));
  if (const int last = t.last.load(); last >= 0) {
    w.one("adcmon_last_value", "gauge", "The last reading, as the firmware sends it (0 to 3276 at full scale).", last);
    w.one("adcmon_last_volts", "gauge", "The last reading as the voltage at PE3.",
          volts_at_pe3(static_cast<std::uint16_t>(last), source.vref));
  }
  w.one("adcmon_lines_per_second", "gauge", "Readings a second, over the last second.", t.rate.load());
  w.family("adcmon_port_state", "gauge", "The port's state: 1 for the state it is in.");
  const auto port = static_cast<PortState>(t.port.load());
  for (const auto state : {PortState::opening, PortState::open, PortState::waiting, PortState::closed}) {
    const std::string label = std::string("state=\"") + name(state) + "\"";
    w.sample("adcmon_port_state", state == port ? 1 : 0, label.c_str());
  }
  if (source.spool) {
    w.one("adcmon_spool_readings", "gauge", "Readings in the MQTT spool, not yet acknowledged by the broker.",
          static_cast<double>(t.spooled.load()));
    w.one("adcmon_spool_used_bytes", "gauge", "Bytes of the MQTT spool those readings take.",
          static_cast<double>(t.spool_bytes.load()));
    w.one("adcmon_spool_capacity_bytes", "gauge", "Bytes of readings the MQTT spool holds at most.",
          static_cast<double>(t.spool_capacity.load()));
    w.one("adcmon_mqtt_published_readings_total", "counter", "Readings the MQTT broker acknowledged.",
          static_cast<double>(t.published.load()));
    w.one("adcmon_mqtt_lost_readings_total", "counter", "Readings lost on their way to the broker: the spool was full.",
          static_cast<double>(t.mqtt_lost.load()));
  }
  if (source.mqtt) {
    w.family("adcmon_mqtt_state", "gauge", "The MQTT connection's state: 1 for the state it is in.");
    const auto mqtt = t.mqtt.load();
    for (const auto state : {MqttState::connecting, MqttState::connected, MqttState::disconnected}) {
      const std::string label = std::string("state=\"") + adcmon::name(state) + "\"";
      w.sample("adcmon_mqtt_state", state == mqtt ? 1 : 0, label.c_str());
    }
  }
  return w.take();
}

}  // namespace adcmon::web
