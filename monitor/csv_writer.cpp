#include "csv_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "exit_codes.h"
#include "views.h"

namespace adcmon {

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time).time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: floor, not truncate
    fraction += 1'000'000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(fraction));
  return text;
}

void append_csv_row(std::string& out, std::chrono::system_clock::time_point time, std::uint64_t seq,
                    std::uint16_t value, double vref) {
  char fields[64];
  std::snprintf(fields, sizeof fields, ",%llu,%u,%.4f\n", static_cast<unsigned long long>(seq),
                static_cast<unsigned>(value), volts_at_pe3(value, vref));
  out += iso8601_utc(time);
  out += fields;
}

CsvWriter::CsvWriter(const std::string& path, double vref)
    : path_(path), vref_(vref), file_(std::fopen(path.c_str(), "w")) {
  if (!file_) fail("cannot create");
  if (std::fputs(csv_header, file_.get()) == EOF) fail("cannot write");
  flush();
}

void CsvWriter::row(std::chrono::system_clock::time_point time, std::uint64_t seq, std::uint16_t value) {
  row_.clear();
  append_csv_row(row_, time, seq, value, vref_);
  if (std::fputs(row_.c_str(), file_.get()) == EOF) fail("cannot write");
}

void CsvWriter::flush() {
  if (std::fflush(file_.get()) != 0) fail("cannot write");
}

void CsvWriter::fail(const char* what) const {
  throw Failure(Exit::output_error, std::string(what) + " " + path_ + ": " + std::strerror(errno));
}

}  // namespace adcmon
