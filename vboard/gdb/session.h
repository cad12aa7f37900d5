// One debugger's connection: framing and acknowledgements over its socket,
// interrupts while the target runs, and other debuggers turned away meanwhile.
// What its packets ask is the Commands'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "server.h"
#include "server_detail.h"

namespace vboard::gdb {

// What it receives goes through one fixed buffer and a packet of at most
// packet_size bytes.
class Server::Session {
 public:
  Session(Server& server, Client client, const std::function<bool()>& give_up);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the debugger until it detaches, kills the run or is lost.
  Outcome run();

 private:
  Outcome outcome();
  void lose(Left how, std::string what);
  Left gone() const;
  void closed();
  void failed(int error);
  bool overdue();
  void give_way();
  void proven();
  bool wait_ready(short events);
  bool receive(bool wait);
  std::optional<char> next_byte();
  bool send_raw(std::string_view bytes);
  std::optional<bool> receive_packet();
  std::string too_long_reply() const;
  bool send_packet(std::string_view payload);
  bool take_interrupt();
  bool interrupt_requested();
  Commands::Reply answer(std::string_view packet);

  Server& server_;
  Target& target_;
  Client client_;
  const std::function<bool()>& give_up_;
  std::array<char, 64 * 1024> input_{};  // received; taken from pos_ to end_
  std::size_t pos_ = 0, end_ = 0;
  std::string payload_;
  bool acks_ = true;
  bool spoke_ = false;      // a byte has come
  bool proven_ = false;     // a whole packet has come: this is the debugger
  bool in_packet_ = false;  // between a '$' and its checksum
  std::uint64_t dropped_ = 0;  // received while the target ran, not 0x03
  detail::Clock::time_point last_check_{};
  std::optional<Outcome> lost_;  // the connection is gone or give_up said so
  std::optional<Client> successor_;  // the newcomer it gave way to
  // Last, so that its breakpoints go while the connection is still open.
  Commands commands_;
};

}  // namespace vboard::gdb
