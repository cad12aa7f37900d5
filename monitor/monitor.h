// One run of adcmon: the port, the parser and the views, until --count,
// --duration, a signal or a failure ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

// Returns the exit code (exit_codes.h); messages and the summary go to stderr.
int run(const Options& options);

}  // namespace adcmon
