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
  csv.given_ = std::string_view(csv_header).size();
  // A stop before a reader took even the header: as one before a reader came.
  if (!csv.guard([&] { return csv.file_.write(csv_header); })) return std::nullopt;
  return csv;
}

bool CsvWriter::row(std::chrono::system_clock::time_point time, std::uint64_t seq, std::uint16_t value) {
  if (dropped_) return false;
  row_.clear();
  append_csv_row(row_, time, seq, value, vref_);
  given_ += row_.size();
  pending_.push_back({given_, seq, time});
  return guard([&] { return file_.put(row_); });
}

bool CsvWriter::flush() {
  if (dropped_) return false;
  return guard([&] { return file_.flush(); });
}

// A reader that went away lost rows: an error. A stop while it was slow
// drops the rows it has not got.
template <typename Write>
bool CsvWriter::guard(Write write) {
  posix::Output::Status status;
  try {
    status = write();
    if (status == posix::Output::Status::reader_gone) file_.write_all_or_throw({});
  } catch (const posix::OutputError& e) {
    throw Failure(Exit::output_error, e.what());
  }
  // A row cut short (where writes cannot end at a row's end) counts as dropped.
  while (!pending_.empty() && pending_.front().end <= file_.written()) {
    last_written_ = pending_.front().time;
    pending_.pop_front();
  }
  if (status != posix::Output::Status::stopped || file_.written() == given_) return true;
  dropped_ = Dropped{pending_.size(), pending_.empty() ? 0 : pending_.front().seq, last_written_};
  pending_.clear();
  return false;
}

}  // namespace adcmon
