// JUnit XML results (--junit), as CI systems show test results: one test
// suite, one test case per scenario with its virtual time, its failure (a
// step, a fail text, a timeout) or error (a fault, a refused step), and the
// serial output as system-out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exit_codes.h"
#include "output.h"

namespace vboard::ci {

struct TestCase {
  std::string name;
  std::string classname;
  double seconds = 0;  // virtual
  ExitCode code = ExitCode::ok;
  std::string message;  // of a failure or error
  std::string system_out;
};

// `timestamp` as ISO 8601 without a zone ("2025-01-31T12:00:00").
std::string junit_xml(const std::vector<TestCase>& cases, std::string_view timestamp, std::string_view hostname);

// Writes junit_xml() with the time and host now. Throws posix::OutputError
// naming the file; a stop while its reader is slow leaves the rest unwritten.
void write_junit(posix::Output& file, const std::vector<TestCase>& cases);

}  // namespace vboard::ci
