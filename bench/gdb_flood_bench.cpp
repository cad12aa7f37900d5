// The GDB server under floods, in figures: a debugger that sends megabytes
// while the target runs and then 0x03, and one that sends a packet far over
// PacketSize while it is halted. For each size, how long the server takes to
// answer and the process's peak resident memory after it. Figures only:
// nothing here passes or fails.
//
//   vboard_gdb_bench [MIB]    the largest flood, 100 MiB by default
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

#include "server.h"
#include "unique_fd.h"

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

std::string framed(const std::string& payload) {
  unsigned sum = 0;
  for (const unsigned char c : payload) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

class Debugger {
 public:
  explicit Debugger(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // MiB of `fill`, in 64 KiB writes.
  void flood(std::size_t mib, char fill) {
    const std::string chunk(64 * 1024, fill);
    for (std::size_t i = 0; i < mib * 16; ++i) send(chunk);
  }

  // Reads until `text` has come; throws if the connection ends first.
  void expect(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("the server closed the connection before \"" + text + "\"");
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    received_.erase(0, received_.find(text) + text.size());
  }

 private:
  posix::UniqueFd socket_;
  std::string received_;
};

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
    Debugger gdb(server.port());
    std::printf("vboard_gdb_bench: peak RSS before the floods: %.1f MiB\n", peak_rss_mib());
    std::printf("%-34s %8s %9s %10s %14s\n", "flood", "MiB", "seconds", "MiB/s", "peak RSS MiB");
    for (std::size_t mib = 1; mib <= largest; mib *= 10) {
      gdb.send(framed("c"));
      gdb.expect("+");
      const auto start = std::chrono::steady_clock::now();
      gdb.flood(mib, 'x');
      gdb.send("\x03");
      gdb.expect(framed("S02"));
      const double s = seconds_since(start);
      gdb.send("+");
      std::printf("%-34s %8zu %9.3f %10.0f %14.1f\n", "while running, then 0x03", mib, s, mib / s, peak_rss_mib());
    }
    for (std::size_t mib = 1; mib <= largest; mib *= 10) {
      const auto start = std::chrono::steady_clock::now();
      gdb.send("$");
      gdb.flood(mib, 'm');
      gdb.send("#00");
      gdb.expect("+$E");
      const double s = seconds_since(start);
      gdb.expect("#");
      gdb.send("+");
      std::printf("%-34s %8zu %9.3f %10.0f %14.1f\n", "one packet while halted", mib, s, mib / s, peak_rss_mib());
    }
    stop = true;
    gdb.send(framed("k"));
    serving.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_gdb_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
