// One debugger's connection: the bytes on its socket made packets and acknowledgements,
// and 0x03 looked for while the target runs.
#include "session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "protocol.h"

namespace vboard::gdb {

using detail::Clock;
using detail::hex32;
using detail::socket_check_interval;
using detail::system_error;
using detail::wait_slice_ms;

namespace {

constexpr int retransmissions = 8;
constexpr char interrupt_byte = '\x03';
// Reads per look while the target runs (of up to 64 KiB each): a flood can
// neither keep it from running nor hold back an 0x03 for long.
constexpr int reads_per_check = 16;

}  // namespace

Server::Session::Session(Server& server, Client client, const std::function<bool()>& give_up)
    : server_(server),
      target_(server.target_),
      client_(std::move(client)),
      give_up_(give_up),
      commands_(target_, [this] { return interrupt_requested(); }) {}

Server::Outcome Server::Session::run() {
  for (;;) {
    const auto received = receive_packet();
    if (!received) return outcome();
    const Commands::Reply reply = *received ? answer(payload_) : Commands::Reply{too_long_reply()};
    if (lost_) return outcome();
    if (reply.effect == Commands::Effect::detach || reply.effect == Commands::Effect::kill) {
      // Nothing follows that a lost reply could hold up: no waiting for its ack.
      send_raw(protocol::frame(reply.payload));
      return {reply.effect == Commands::Effect::kill ? Left::killed : Left::detached,
              "the debugger (" + client_.peer + ") detached"};
    }
    if (!send_packet(reply.payload)) return outcome();
    if (reply.effect == Commands::Effect::stop_acks) acks_ = false;
  }
}

Commands::Reply Server::Session::answer(std::string_view packet) {
  Commands::Reply reply = commands_.handle(packet);
  if (reply.stop) {
    if (detail::run_is_over(*reply.stop)) server_.run_over_ = true;
    if (dropped_ != 0) {
      server_.log("GDB: dropped " + std::to_string(std::exchange(dropped_, 0)) +
                  " bytes the debugger sent while the board ran (only 0x03 is taken then)");
    }
  }
  return reply;
}

Server::Outcome Server::Session::outcome() {
  Outcome out = std::move(*lost_);
  out.successor = std::move(successor_);
  return out;
}

void Server::Session::lose(Left how, std::string what) {
  if (!lost_) lost_ = Outcome{how, std::move(what)};
}

// Before its first packet a connection was never the debugger.
Server::Left Server::Session::gone() const { return proven_ ? Left::lost : Left::silent; }

void Server::Session::closed() {
  if (!spoke_) {
    lose(gone(), "a connection from " + client_.peer + " closed without sending anything (a port probe?)");
  } else if (in_packet_) {
    lose(gone(), "the debugger (" + client_.peer + ") went away in the middle of a packet");
  } else {
    lose(gone(), "the debugger (" + client_.peer + ") went away without detaching");
  }
}

void Server::Session::failed(int error) {
  // A reset (a peer that closed with our ack unread) or a broken pipe is the
  // debugger going away, like an orderly close.
  if (error == ECONNRESET || error == EPIPE) {
    closed();
    return;
  }
  lose(gone(), system_error("the connection to the debugger (" + client_.peer + ") failed", error));
}

// No whole packet within silence_limit of the connect, however many bytes
// came (a flood of noise too): not a debugger.
bool Server::Session::overdue() {
  if (proven_ || Clock::now() - client_.accepted < silence_limit) return false;
  lose(Left::silent, silent_for(client_.peer));
  return true;
}

// Someone connects while this connection has sent no packet: it is no
// debugger yet, and the newcomer may be.
void Server::Session::give_way() {
  std::optional<Client> newcomer;
  try {
    newcomer = server_.accept_client();
  } catch (const std::exception& e) {
    server_.log(std::string("GDB: ") + e.what());
    return;
  }
  if (!newcomer) return;
  lose(Left::silent, gave_way(client_.peer, newcomer->peer));
  successor_ = std::move(newcomer);
}

// Waits until the socket is ready for `events`, turning away other debuggers
// meanwhile. false: the connection is lost or give_up said so.
bool Server::Session::wait_ready(short events) {
  for (;;) {
    if (lost_) return false;
    if (give_up_ && give_up_()) {
      lose(Left::given_up, "given up");
      return false;
    }
    if (overdue()) return false;
    int slice = wait_slice_ms;
    if (!proven_) {
      const auto left = client_.accepted + silence_limit - Clock::now();
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      slice = static_cast<int>(std::clamp<decltype(left_ms)>(left_ms, 0, slice));
    }
    pollfd fds[] = {{client_.socket.get(), events, 0}, {server_.listener_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, slice);
    if (ready < 0 && errno != EINTR) {
      failed(errno);
      return false;
    }
    if (ready <= 0) continue;
    const bool ready_here = fds[0].revents != 0;
    // Bytes here first: they may make this connection the debugger before a newcomer counts.
    if ((fds[1].revents & POLLIN) != 0 && (proven_ || !ready_here)) {
      if (!proven_) {
        give_way();
        if (lost_) return false;
      } else {
        server_.refuse_pending("another debugger is attached");
      }
    }
    if (ready_here) return true;
  }
}

// Refills the buffer, once it has all been taken, with what the socket
// holds; with `wait`, waits for something. false: nothing came.
bool Server::Session::receive(bool wait) {
  for (;;) {
    if (lost_ || overdue()) return false;
    const ssize_t n = ::recv(client_.socket.get(), input_.data(), input_.size(), MSG_DONTWAIT);
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      spoke_ = true;
      return true;
    }
    if (n == 0) {
      closed();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failed(errno);
      return false;
    }
    if (!wait || !wait_ready(POLLIN)) return false;
  }
}

// The next byte from the peer, waiting for it; nullopt once the connection is gone.
std::optional<char> Server::Session::next_byte() {
  if (pos_ == end_ && !receive(true)) return std::nullopt;
  return input_[pos_++];
}

bool Server::Session::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    if (lost_) return false;
    const ssize_t n = ::send(client_.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(POLLOUT)) return false;
    } else if (n == 0 || errno != EINTR) {
      failed(n == 0 ? EPIPE : errno);
      return false;
    }
  }
  return true;
}

// The first whole packet: from here on this connection is the debugger.
void Server::Session::proven() {
  if (std::exchange(proven_, true)) return;
  server_.log("GDB: debugger attached (" + client_.peer + "); the board is halted at PC " +
              hex32(target_.read_register(15)));
}

// The next packet's payload into payload_: true, or false for one over
// packet_size, whose bytes were dropped as they came. nullopt: the connection is gone.
std::optional<bool> Server::Session::receive_packet() {
  for (;;) {
    const auto c = next_byte();
    if (!c) return std::nullopt;
    if (*c != '$') continue;  // acks, a stray interrupt while halted, line noise
    in_packet_ = true;
    payload_.clear();
    bool fits = true;
    std::uint8_t sum = 0;
    for (;;) {
      const auto d = next_byte();
      if (!d) return std::nullopt;
      if (*d == '#') break;
      if (*d == '$') {  // the peer gave up on that packet and started over
        payload_.clear();
        fits = true;
        sum = 0;
        continue;
      }
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(*d));
      if (payload_.size() < packet_size) {
        payload_ += *d;
      } else {
        fits = false;
      }
    }
    const auto high = next_byte(), low = next_byte();
    if (!high || !low) return std::nullopt;
    in_packet_ = false;
    if (!acks_) return fits;
    // One too long would come again just as long: taken, and answered with an error.
    const auto expected = protocol::parse_number(std::string{*high, *low});
    if (!fits || (expected && *expected == sum)) {
      proven();
      if (!send_raw("+")) return std::nullopt;
      return fits;
    }
    if (!send_raw("-")) return std::nullopt;
  }
}

std::string Server::Session::too_long_reply() const {
  server_.log("GDB: refused a packet over " + std::to_string(packet_size) + " bytes from the debugger (" +
              client_.peer + ")");
  return "E.packet over " + std::to_string(packet_size) + " bytes (PacketSize)";
}

bool Server::Session::send_packet(std::string_view payload) {
  const std::string framed = protocol::frame(payload);
  for (int attempt = 0; attempt < retransmissions; ++attempt) {
    if (!send_raw(framed)) return false;
    if (!acks_) return true;
    for (;;) {
      const auto c = next_byte();
      if (!c) return false;
      if (*c == '+') return true;
      if (*c == '-') break;
      if (*c == '$') {  // the next packet already: take it as the ack
        --pos_;
        return true;
      }
    }
  }
  lose(Left::lost, "the debugger (" + client_.peer + ") refused a reply " + std::to_string(retransmissions) +
                       " times");
  return false;
}

// Takes what has been received up to and including an 0x03. While the
// target runs nothing else is in turn, so all before it is dropped.
bool Server::Session::take_interrupt() {
  const char* begin = input_.data() + pos_;
  const auto* hit = static_cast<const char*>(std::memchr(begin, interrupt_byte, end_ - pos_));
  const std::size_t upto = hit != nullptr ? static_cast<std::size_t>(hit - input_.data()) : end_;
  dropped_ += upto - pos_;
  pos_ = hit != nullptr ? upto + 1 : end_;
  return hit != nullptr;
}

// Called by the target while it runs: an 0x03, whatever came before it, or
// the debugger going away, stops it.
bool Server::Session::interrupt_requested() {
  if (lost_) return true;
  if (give_up_ && give_up_()) {
    lose(Left::given_up, "given up");
    return true;
  }
  if (take_interrupt()) return true;
  const auto now = Clock::now();
  if (now - last_check_ < socket_check_interval) return false;
  last_check_ = now;
  pollfd fds[] = {{client_.socket.get(), POLLIN, 0}, {server_.listener_.get(), POLLIN, 0}};
  if (::poll(fds, 2, 0) <= 0) return false;
  if ((fds[1].revents & POLLIN) != 0) server_.refuse_pending("another debugger is attached");
  if (fds[0].revents == 0) return false;
  for (int i = 0; i < reads_per_check; ++i) {
    if (!receive(false)) return lost_.has_value();
    if (take_interrupt()) return true;
  }
  return false;
}

}  // namespace vboard::gdb
