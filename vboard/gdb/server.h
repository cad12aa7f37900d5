// A GDB remote-protocol server on a loopback TCP port: one debugger at a time
// halts, inspects and steps the board through a Target.
#pragma once

#include <cstdint>
#include <functional>

#include "unique_fd.h"
#include "target.h"

namespace vboard::gdb {

class Server {
 public:
  // Binds 127.0.0.1 only; port 0 picks a free port. Throws std::runtime_error
  // with the reason (port in use ...).
  Server(Target& target, std::uint16_t port);

  std::uint16_t port() const { return port_; }

  // Waits for one debugger, serves it until it detaches or kills or the
  // connection drops; returns why. The target stays halted throughout,
  // except inside the resume() and step() calls the debugger asks for.
  // give_up is asked whenever a signal interrupts a wait (for the debugger to
  // connect or to send), as with a handler installed without SA_RESTART; true
  // ends serve() with End::given_up: how Ctrl-C gets out. Without it, signals
  // are waited through. Throws std::runtime_error if no connection can be accepted.
  enum class End { detached, killed, disconnected, given_up };
  End serve(const std::function<bool()>& give_up = {});

 private:
  Target& target_;
  posix::UniqueFd listener_;
  std::uint16_t port_ = 0;
};

}  // namespace vboard::gdb
