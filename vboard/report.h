// The run in figures (--report): one JSON object, the last line on stderr.
#pragma once

#include <string>

#include "machine.h"

namespace vboard {

// host_seconds: wall-clock time the run took.
std::string report_json(const Machine& machine, const RunResult& result, double host_seconds);

}  // namespace vboard
