#include "trace.h"

#include <array>
#include <cerrno>

namespace vboard {

namespace {

std::string_view result_name(Access::Result result) {
  switch (result) {
    case Access::Result::ok: return "ok";
    case Access::Result::unknown_register: return "unknown_register";
    case Access::Result::no_device: return "no_device";
    case Access::Result::clock_off: return "clock_off";
    case Access::Result::clock_settling: return "clock_settling";
  }
  return "?";
}

std::string_view or_dash(std::string_view name) { return name.empty() ? std::string_view("-") : name; }

}  // namespace

std::string format_access(const AccessRecord& r) {
  const auto ticks = r.time;
  std::array<char, 160> line{};
  const auto device = or_dash(r.device);
  const auto reg = or_dash(r.register_name);
  int n = std::snprintf(line.data(), line.size(), "%llu.%09llu 0x%08x %c %.*s %.*s 0x%08x 0x%08x",
                        static_cast<unsigned long long>(ticks / ticks_per_second),
                        static_cast<unsigned long long>(ticks % ticks_per_second / ticks_per_nanosecond), r.pc,
                        r.write ? 'W' : 'R', static_cast<int>(device.size()), device.data(),
                        static_cast<int>(reg.size()), reg.data(), r.address, r.value);
  std::string text(line.data(), static_cast<std::size_t>(std::max(n, 0)));
  if (r.size != 4) text += " size=" + std::to_string(r.size);
  if (r.result != Access::Result::ok) {
    text += ' ';
    text += result_name(r.result);
  }
  return text;
}

TraceWriter::TraceWriter(const std::filesystem::path& path, posix::StopSource stop) {
  const std::string label = "trace file " + path.string();
  file_ = posix::Output::create(path, label, stop);
  if (!file_) throw posix::OutputError("cannot create " + label + ": stopped while waiting for a reader", EINTR);
  file_->put("# time_s pc rw device register address value\n");
}

void TraceWriter::write(const AccessRecord& record) {
  auto line = format_access(record);
  line += '\n';
  if (file_->put(line) == posix::Output::Status::reader_gone) flush();
}

void TraceWriter::flush() { file_->write_all_or_throw({}); }

}  // namespace vboard
