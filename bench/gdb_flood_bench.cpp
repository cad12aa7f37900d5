// The GDB server under floods, in figures: a debugger that sends megabytes
// while the target runs and then 0x03, and one that sends a packet far over
// PacketSize while it is halted. For each size, how long the server takes to
// answer and the process's peak resident memory after it. Figures only:
// nothing here passes or fails.
//
//   vboard_gdb_bench [MIB]    the largest flood, 100 MiB by default
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "support/gdb_client.h"
#include "server.h"

namespace {

using namespace vboard::gdb;

// Runs until interrupted; nothing else of a target is asked for here.
class SpinningTarget final : public Target {
 public:
  std::uint32_t read_register(unsigned) override { return 0; }
  void write_register(unsigned, std::uint32_t) override {}
  bool read_memory(std::uint32_t, std::span<std::uint8_t>) override { return false; }
  bool write_memory(std::uint32_t, std::span<const std::uint8_t>) override { return false; }
  bool insert_breakpoint(std::uint32_t) override { return false; }
  bool remove_breakpoint(std::uint32_t) override { return false; }
  StopCause step() override { return StopCause::step; }
  StopCause resume(const std::function<bool()>& interrupt_requested) override {
    while (!interrupt_requested()) {
    }
    return StopCause::interrupted;
  }
};

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

using test_support::with_checksum;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t largest = argc > 1 ? std::stoul(argv[1]) : 100;
    SpinningTarget target;
    Server server(target, 0);
    std::atomic<bool> stop = false;
    auto serving = std::async(std::launch::async, [&] { return server.serve([&] { return stop.load(); }); });
    test_support::GdbClient gdb(server.port());
    gdb.acks = false;  // the floods take the acknowledgements by hand
    std::printf("vboard_gdb_bench: peak RSS before the floods: %.1f MiB\n", peak_rss_mib());
    std::printf("%-34s %8s %9s %10s %14s\n", "flood", "MiB", "seconds", "MiB/s", "peak RSS MiB");
    for (std::size_t mib = 1; mib <= largest; mib *= 10) {
      gdb.send_raw(with_checksum("c"));
      gdb.expect("+");
      const auto start = std::chrono::steady_clock::now();
      gdb.flood(mib, 'x');
      gdb.send_raw("\x03");
      gdb.expect(with_checksum("S02"));
      const double s = seconds_since(start);
      gdb.send_raw("+");
      std::printf("%-34s %8zu %9.3f %10.0f %14.1f\n", "while running, then 0x03", mib, s,
                  static_cast<double>(mib) / s, peak_rss_mib());
    }
    for (std::size_t mib = 1; mib <= largest; mib *= 10) {
      const auto start = std::chrono::steady_clock::now();
      gdb.send_raw("$");
      gdb.flood(mib, 'm');
      gdb.send_raw("#00");
      gdb.expect("+$E");
      const double s = seconds_since(start);
      gdb.expect("#");
      gdb.send_raw("+");
      std::printf("%-34s %8zu %9.3f %10.0f %14.1f\n", "one packet while halted", mib, s,
                  static_cast<double>(mib) / s, peak_rss_mib());
    }
    stop = true;
    gdb.send_raw(with_checksum("k"));
    serving.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_gdb_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
