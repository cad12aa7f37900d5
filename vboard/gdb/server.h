// A GDB remote-protocol server on a loopback TCP port: debuggers, one at a
// time, halt, inspect and step the board through a Target, for as long as
// the run lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "unique_fd.h"
#include "target.h"

namespace vboard::gdb {

// The largest packet a debugger may send, as qSupported advertises it
// (PacketSize, in hex there). A longer one is answered with an error.
inline constexpr std::size_t packet_size = 0x4000;

// How long a connection may go without a whole packet before it is closed
// for the next: GDB sends its first within milliseconds of connecting; this
// leaves room for a loaded host, and keeps a silent one from holding the
// port for long.
inline constexpr std::chrono::seconds silence_limit{3};

class Server {
 public:
  // One line for the user on each debugger that comes, goes or is refused.
  using Log = std::function<void(const std::string&)>;

  // Binds 127.0.0.1 only; port 0 picks a free port. Throws std::runtime_error
  // with the reason (port in use ...).
  Server(Target& target, std::uint16_t port, Log log = {});

  std::uint16_t port() const { return port_; }

  // Serves debuggers until the run ends. The target waits, halted, for the
  // first; it runs only inside the resume() and step() calls a debugger asks
  // for. A debugger that goes away without detaching (a port probe, a drop in
  // the middle of a packet) leaves it halted for the next, and takes its
  // breakpoints with it. After a detach the target runs on until the run ends
  // or the next debugger sends its first byte, which halts it; a connection
  // that closes without a word does not. A second debugger while one is
  // attached is answered with an error and closed. A connection is only a
  // debugger once a whole packet has come from it: until then it gives way at
  // once to the next that connects, and is closed after silence_limit; either
  // is a line in the log, and the board goes on as before it came (halted, or
  // running after a detach).
  //
  // Returns killed when a debugger kills the run, ended when the run is over
  // (a stop reported as exited or a fault) and its debugger has gone, and
  // given_up when give_up says so: it is asked at least every 200 ms while the
  // server waits, and between slices while the target runs (how Ctrl-C gets
  // out). Throws std::runtime_error if no connection can be accepted.
  enum class End { killed, ended, given_up };
  End serve(const std::function<bool()>& give_up = {});

 private:
  struct Client {
    posix::UniqueFd socket;
    std::string peer;  // address:port
    std::chrono::steady_clock::time_point accepted;
  };
  class Session;  // session.h: one debugger's connection

  // silent: it never sent a whole packet, so it was never the debugger.
  enum class Left { detached, killed, lost, silent, given_up };
  struct Outcome {
    Left left;
    std::string what;  // for the log: how the debugger left
    std::optional<Client> successor{};  // silent: the newcomer it gave way to
  };

  std::optional<Client> accept_client();
  std::optional<Client> wait_for_debugger(const std::function<bool()>& give_up);
  Outcome attend(Client client, const std::function<bool()>& give_up);
  // After a detach: nullopt once the run is over or give_up has said so.
  std::optional<Client> run_free(const std::function<bool()>& give_up, bool& gave_up);
  // Accepts a connection that waits while another is served, tells it why not and closes it.
  void refuse_pending(const std::string& why);
  void log(const std::string& line) const;
  std::string where() const;
  static std::string silent_for(const std::string& peer);
  static std::string gave_way(const std::string& peer, const std::string& newcomer);

  Target& target_;
  Log log_;
  posix::UniqueFd listener_;
  std::uint16_t port_ = 0;
  bool run_over_ = false;  // a stop reported exited or a fault
};

}  // namespace vboard::gdb
