#include "junit.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vboard::ci {

namespace {

// Text and attribute values with what XML 1.0 cannot carry (control
// characters, bytes that are no ASCII) written out as \xNN.
std::string escape(std::string_view text, bool attribute) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        }
    }
  }
  return out;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", s);
  return text;
}

bool is_failure(ExitCode code) { return code == ExitCode::expectation_failed || code == ExitCode::timeout; }

}  // namespace

std::string junit_xml(const std::vector<TestCase>& cases, std::string_view timestamp, std::string_view hostname) {
  std::size_t failures = 0, errors = 0;
  double total = 0;
  for (const auto& c : cases) {
    if (is_failure(c.code)) ++failures;
    if (c.code != ExitCode::ok && !is_failure(c.code)) ++errors;
    total += c.seconds;
  }
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vboard\"" + counts + " time=\"" +
                    seconds(total) + "\">\n";
  out += "  <testsuite name=\"vboard\"" + counts + " skipped=\"0\" time=\"" + seconds(total) + "\" timestamp=\"" +
         escape(timestamp, true) + "\" hostname=\"" + escape(hostname, true) + "\" id=\"0\" package=\"vboard\">\n";
  out += "    <properties/>\n";
  for (const auto& c : cases) {
    out += "    <testcase name=\"" + escape(c.name, true) + "\" classname=\"" + escape(c.classname, true) +
           "\" time=\"" + seconds(c.seconds) + "\">\n";
    if (c.code != ExitCode::ok) {
      const char* element = is_failure(c.code) ? "failure" : "error";
      out += std::string("      <") + element + " message=\"" + escape(c.message, true) + "\" type=\"" +
             escape(exit_code_name(c.code), true) + "\">exit code " + std::to_string(static_cast<int>(c.code)) + ": " +
             escape(c.message, false) + "</" + element + ">\n";
    }
    out += "      <system-out>" + escape(c.system_out, false) + "</system-out>\n";
    out += "    </testcase>\n";
  }
  out += "    <system-out/>\n    <system-err/>\n  </testsuite>\n</testsuites>\n";
  return out;
}

void write_junit(posix::Output& file, const std::vector<TestCase>& cases) {
  char timestamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char host[256] = "localhost";
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
  host[sizeof host - 1] = '\0';

  file.write_all_or_throw(junit_xml(cases, timestamp, host));
}

}  // namespace vboard::ci
