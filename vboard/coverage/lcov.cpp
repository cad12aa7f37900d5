#include "lcov.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

namespace vboard::coverage {

void ExecutionCounts::add(std::span<const CodeRun> code) {
  for (const auto& run : code) {
    if (run.end <= run.start) continue;
    const std::size_t last = (run.end - 1) / 2;
    if (last >= halfwords_.size()) halfwords_.resize(last + 1, 0);
    for (std::size_t h = run.start / 2; h <= last; ++h) halfwords_[h] += run.runs;
  }
}

std::uint64_t ExecutionCounts::at(std::uint32_t address) const {
  const std::size_t h = address / 2;
  return h < halfwords_.size() ? halfwords_[h] : 0;
}

std::uint64_t ExecutionCounts::most_in(std::uint32_t start, std::uint32_t end) const {
  std::uint64_t most = 0;
  const std::size_t last = std::min<std::size_t>((std::max(end, start + 1) - 1) / 2 + 1, halfwords_.size());
  for (std::size_t h = start / 2; h < last; ++h) most = std::max(most, halfwords_[h]);
  return most;
}

std::string tracefile(const LineTable& table, const ExecutionCounts& counts, const std::string& test_name,
                      Summary* summary) {
  struct FileRecord {
    std::map<unsigned, std::uint64_t> lines;
    std::map<std::string, std::pair<unsigned, std::uint64_t>> functions;  // name: line, count
  };
  std::map<std::string, FileRecord> files;  // by path: the report in name order
  for (const auto& range : table.ranges()) {
    auto& count = files[table.files()[range.file]].lines[range.line];
    count = std::max(count, counts.most_in(range.start, range.end));
  }
  for (const auto& function : table.functions()) {
    auto& entry = files[table.files()[function.file]].functions[function.name];
    entry.first = function.line;
    entry.second += counts.at(function.entry);
  }

  Summary total;
  std::string out = "TN:" + test_name + "\n";
  for (const auto& [path, record] : files) {
    out += "SF:" + path + "\n";
    std::size_t functions_hit = 0;
    for (const auto& [name, entry] : record.functions) out += "FN:" + std::to_string(entry.first) + "," + name + "\n";
    for (const auto& [name, entry] : record.functions) {
      out += "FNDA:" + std::to_string(entry.second) + "," + name + "\n";
      if (entry.second > 0) ++functions_hit;
    }
    out += "FNF:" + std::to_string(record.functions.size()) + "\nFNH:" + std::to_string(functions_hit) + "\n";
    std::size_t lines_hit = 0;
    for (const auto& [line, count] : record.lines) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
      if (count > 0) ++lines_hit;
    }
    out += "LF:" + std::to_string(record.lines.size()) + "\nLH:" + std::to_string(lines_hit) + "\nend_of_record\n";
    total.lines_found += record.lines.size();
    total.lines_hit += lines_hit;
    total.functions_found += record.functions.size();
    total.functions_hit += functions_hit;
  }
  if (summary != nullptr) *summary = total;
  return out;
}

Collector::Collector(const std::filesystem::path& image, std::filesystem::path tracefile, posix::StopSource stop,
                     const std::function<void()>& on_wait)
    : path_(std::move(tracefile)) {
  try {
    table_ = LineTable::read(image);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: coverage: %s: no tracefile will be written\n", e.what());
    return;
  }
  const std::string label = "coverage tracefile " + path_.string();
  file_ = posix::Output::create(path_, label, stop, on_wait);
  if (!file_) throw posix::OutputError(posix::not_written(label), EINTR);
}

ExitCode Collector::write() {
  if (!table_) return ExitCode::usage;  // said when the table was read
  Summary summary;
  const std::string text = tracefile(*table_, counts_, "vboard", &summary);
  try {
    if (file_->write_all_or_throw(text) == posix::Output::Status::stopped) {
      std::fprintf(stderr, "vboard: coverage: stopped before all of %s was written\n", path_.c_str());
      return ExitCode::ok;  // as the run that was stopped
    }
  } catch (const posix::OutputError& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return ExitCode::host_io;
  }
  const auto rate = [](std::size_t hit, std::size_t found) { return found > 0 ? 100.0 * double(hit) / double(found) : 0.0; };
  std::fprintf(stderr, "vboard: coverage in %s: lines %.1f%% (%zu of %zu lines), functions %.1f%% (%zu of %zu functions)\n",
               path_.c_str(), rate(summary.lines_hit, summary.lines_found), summary.lines_hit, summary.lines_found,
               rate(summary.functions_hit, summary.functions_found), summary.functions_hit, summary.functions_found);
  return ExitCode::ok;
}

}  // namespace vboard::coverage
