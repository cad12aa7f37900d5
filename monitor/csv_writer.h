// The --csv file: `time,seq,value,volts`, one row per reading, flushed after
// every batch so that an interrupted run loses nothing it has shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace adcmon {

// 2026-12-22T03:04:05.123456Z
std::string iso8601_utc(std::chrono::system_clock::time_point time);

inline constexpr const char* csv_header = "time,seq,value,volts\n";
// One row, as the file has it (the page's download too).
void append_csv_row(std::string& out, std::chrono::system_clock::time_point time, std::uint64_t seq,
                    std::uint16_t value, double vref);

class CsvWriter {
 public:
  // Throws Failure(Exit::output_error) naming the file.
  CsvWriter(const std::string& path, double vref);

  void row(std::chrono::system_clock::time_point time, std::uint64_t seq, std::uint16_t value);
  void flush();  // throws Failure(Exit::output_error)

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  [[noreturn]] void fail(const char* what) const;

  std::string path_;
  double vref_;
  std::string row_;  // kept, so that a row costs no allocation
  std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace adcmon
