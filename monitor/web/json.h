// The page's JSON: readings as /readings.json and the event stream send
// them, and the status.
#pragma once

#include <chrono>
#include <string>

#include "feed.h"

namespace adcmon::web {

// What the page says about the run besides its readings.
struct Capture {
  std::string device;
  double vref = 3.3;
  std::chrono::system_clock::time_point started;
};

// {"seq":12,"time":"2026-12-22T03:04:05.123456Z","value":1638,"volts":1.6501}, with
// ,"gap":true before the brace for the first reading after the port was gone.
void append_json(std::string& out, const Reading& reading, double vref);
// A JSON array of the readings.
void append_json(std::string& out, const std::vector<Reading>& readings, double vref);
std::string status_json(const Status& status, const Capture& capture);

}  // namespace adcmon::web
