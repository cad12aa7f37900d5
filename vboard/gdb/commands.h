// The packets a debugger sends, each turned into calls on the target and
// answered: registers, memory, breakpoints, continue and step, and the queries
// GDB opens with. Framing, acknowledgements and the socket are the session's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "target.h"

namespace vboard::gdb {

class Commands {
 public:
  // What a packet asks of the connection besides sending its reply.
  enum class Effect {
    none,
    stop_acks,  // QStartNoAckMode: no acknowledgements once this reply has been acknowledged
    detach,
    kill,
  };
  struct Reply {
    std::string payload;  // empty: not supported
    Effect effect = Effect::none;
    std::optional<StopCause> stop{};  // the target ran (continue or step) and stopped so
  };

  // A continue hands interrupt_requested to the target, which asks it while it runs.
  Commands(Target& target, std::function<bool()> interrupt_requested);
  // A debugger's breakpoints leave with it.
  ~Commands();

  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  Reply handle(std::string_view packet);

 private:
  std::string read_registers();
  std::string write_registers(std::string_view args);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(bool insert, std::string_view args);
  Reply run(std::string_view packet);
  static std::string query(std::string_view packet);

  Target& target_;
  std::function<bool()> interrupt_requested_;
  std::set<std::uint32_t> breakpoints_;  // inserted by this debugger and still there
};

}  // namespace vboard::gdb
