#include "csv_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exit_codes.h"
#include "views.h"

namespace adcmon {

namespace {

std::size_t put_utc(char* text, std::size_t size, std::time_t seconds, const char* format) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return std::strftime(text, size, format, &utc);
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point time, const char* format) {
  char text[64];
  return {text, put_utc(text, sizeof text, std::chrono::system_clock::to_time_t(time), format)};
}

void append_iso8601_utc(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time).time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: floor, not truncate
    fraction += 1'000'000;
    --seconds;
  }
  char text[40];
  const auto length = put_utc(text, sizeof text, seconds, "%Y-%m-%dT%H:%M:%S");
  std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(fraction));
  out += text;
}

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
  std::string text;
  append_iso8601_utc(text, time);
  return text;
}

void append_csv_row(std::string& out, std::chrono::system_clock::time_point time, std::uint64_t seq,
                    std::uint16_t value, double vref) {
  char fields[64];
  std::snprintf(fields, sizeof fields, ",%llu,%u,%.4f\n", static_cast<unsigned long long>(seq),
                static_cast<unsigned>(value), volts_at_pe3(value, vref));
  append_iso8601_utc(out, time);
  out += fields;
}

std::optional<CsvWriter> CsvWriter::create(const std::string& path, double vref, posix::StopSource stop,
                                           const std::function<void()>& on_wait) {
  std::optional<posix::Output> file;
  try {
    file = posix::Output::create(path, path, stop, on_wait);
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
  if (!file) return std::nullopt;
  CsvWriter csv(std::move(*file), vref);
  csv.guard([&] { return csv.file_.write(csv_header); });
  return csv;
}

void CsvWriter::row(std::chrono::system_clock::time_point time, std::uint64_t seq, std::uint16_t value) {
  row_.clear();
  append_csv_row(row_, time, seq, value, vref_);
  guard([&] { return file_.put(row_); });
}

void CsvWriter::flush() {
  guard([&] { return file_.flush(); });
}

// A stop leaves the rest to the run's end; a reader that went away lost rows.
template <typename Write>
void CsvWriter::guard(Write write) {
  try {
    if (write() == posix::Output::Status::reader_gone) file_.write_all_or_throw({});
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
}

}  // namespace adcmon
