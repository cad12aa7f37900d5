// The run in figures (--report): one JSON object, the last line on stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "machine.h"

namespace vboard {

// host_seconds: wall-clock time the run took; delivered: the bytes the serial
// output took ("bytes" are those on the wire, which a failed or stopped
// write, or a pty nobody reads, did not pass on).
std::string report_json(const Machine& machine, const RunResult& result, double host_seconds,
                        std::optional<std::uint64_t> delivered = std::nullopt);

// The report as a line on stderr; false if it could not be written, which
// is a host I/O error like any other output's.
bool print_report(const std::string& json);

}  // namespace vboard
