// /metrics: the run's figures in Prometheus's text format (version 0.0.4),
// each series labelled with the board's name, so that one Prometheus can
// scrape a lab of adcmons and tell them apart.
#pragma once

#include <string>

#include "telemetry.h"

namespace adcmon::web {

struct MetricsSource {
  const Telemetry* telemetry = nullptr;
  std::string board;
  double vref = 3.3;
  bool spool = false;  // --mqtt: the spool's figures too
  bool mqtt = false;   // --mqtt or --from-mqtt: the broker's state
};

inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const MetricsSource& source);

}  // namespace adcmon::web
