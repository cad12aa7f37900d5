// The server's side of the connections: the loopback listener, one debugger
// served at a time, a second one refused, a silent connection closed for the
// next, and the board left running after a detach until the next debugger speaks.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "protocol.h"
#include "server_detail.h"
#include "session.h"

namespace vboard::gdb {

using detail::Clock;
using detail::hex32;
using detail::run_is_over;
using detail::socket_check_interval;
using detail::system_error;
using detail::wait_slice_ms;

namespace {

// A refused connection gets this long to open with a packet, and then to
// take its answer before the close.
constexpr int refusal_linger_ms = 100;

}  // namespace

Server::Server(Target& target, std::uint16_t port, Log log) : target_(target), log_(std::move(log)) {
  const std::string where = "GDB server on 127.0.0.1:" + std::to_string(port);
  listener_ = posix::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) throw std::runtime_error(system_error(where + ": cannot create a socket"));
  const int on = 1;
  if (::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::runtime_error(system_error(where + ": cannot set SO_REUSEADDR"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(system_error(where + ": cannot bind"));
  }
  if (::listen(listener_.get(), 4) != 0) throw std::runtime_error(system_error(where + ": cannot listen"));
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(system_error(where + ": cannot read the bound port"));
  }
  port_ = ntohs(address.sin_port);
}

void Server::log(const std::string& line) const {
  if (log_) log_(line);
}

std::string Server::where() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Server::silent_for(const std::string& peer) {
  return "a connection from " + peer + " sent no packet within " + std::to_string(silence_limit.count()) +
         " s (not a debugger?): closed";
}

std::string Server::gave_way(const std::string& peer, const std::string& newcomer) {
  return "a connection from " + peer + " that sent no packet gave way to one from " + newcomer;
}

std::optional<Server::Client> Server::accept_client() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Gone again before it was taken, or a signal: nothing to serve.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return std::nullopt;
    throw std::runtime_error(system_error("GDB server on " + where() + ": accept failed"));
  }
  Client client{posix::UniqueFd(fd), "?", Clock::now()};
  char address[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) != nullptr) {
    client.peer = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
  }
  const int on = 1;
  // Packets are small and each waits for an answer: do not hold them back.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return client;
}

void Server::refuse_pending(const std::string& why) {
  std::optional<Client> newcomer;
  try {
    newcomer = accept_client();
  } catch (const std::exception& e) {
    log(std::string("GDB: ") + e.what());
    return;
  }
  if (!newcomer) return;
  log("GDB: refused a debugger from " + newcomer->peer + ": " + why);
  const int fd = newcomer->socket.get();
  // GDB opens with a packet and takes what comes before its ack as noise: the
  // answer follows the ack of that first packet, or comes unasked after a while.
  const std::string reply = protocol::frame("E." + why);
  bool answered = false;
  int in_packet = 0;  // 0 outside, 1 in the payload, 2 and 3 the checksum digits
  char buffer[4096];
  auto deadline = Clock::now() + std::chrono::milliseconds(refusal_linger_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const bool more = left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0;
    const ssize_t n = more ? ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : 0;
    bool packet_ended = false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (in_packet == 0 && c == '$') in_packet = 1;
      else if (in_packet == 1 && c == '#') in_packet = 2;
      else if (in_packet >= 2 && ++in_packet > 3) in_packet = 0, packet_ended = true;
    }
    if (!answered && (packet_ended || n <= 0)) {
      answered = true;
      const std::string answer = (packet_ended ? "+" : "") + reply;
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
      // Closed with bytes unread, the socket would reset the connection, and the reset can overtake the answer.
      deadline = Clock::now() + std::chrono::milliseconds(refusal_linger_ms);
      continue;
    }
    if (n <= 0) break;
  }
}

std::optional<Server::Client> Server::wait_for_debugger(const std::function<bool()>& give_up) {
  for (;;) {
    if (give_up && give_up()) return std::nullopt;
    pollfd p{listener_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_slice_ms);
    if (ready < 0 && errno != EINTR) throw std::runtime_error(system_error("GDB server on " + where() + ": poll"));
    if (ready <= 0) continue;
    if (auto client = accept_client()) return client;
  }
}

Server::Outcome Server::attend(Client client, const std::function<bool()>& give_up) {
  return Session(*this, std::move(client), give_up).run();
}

std::optional<Server::Client> Server::run_free(const std::function<bool()>& give_up, bool& gave_up) {
  std::optional<Client> pending;  // connected, silent so far
  bool speaking = false;
  Clock::time_point last_check{};
  const auto check = [&] {
    if (give_up && give_up()) {
      gave_up = true;
      return true;
    }
    const auto now = Clock::now();
    if (now - last_check < socket_check_interval) return false;
    last_check = now;
    if (pending && now - pending->accepted >= silence_limit) {
      log("GDB: " + silent_for(pending->peer) + "; the board runs on");
      pending.reset();
    }
    pollfd fds[] = {{listener_.get(), POLLIN, 0}, {pending ? pending->socket.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 0) <= 0) return false;
    if (fds[1].revents != 0) {
      char byte;
      const ssize_t n = ::recv(pending->socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        speaking = true;
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        log("GDB: a connection from " + pending->peer + " closed without sending anything; the board runs on");
        pending.reset();
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      try {
        if (auto newcomer = accept_client()) {
          if (pending) log("GDB: " + gave_way(pending->peer, newcomer->peer));
          pending = std::move(newcomer);
        }
      } catch (const std::exception& e) {
        log(std::string("GDB: ") + e.what());
      }
    }
    return false;
  };
  for (;;) {
    const StopCause cause = target_.resume(check);
    if (run_is_over(cause)) {
      run_over_ = true;
      return std::nullopt;
    }
    if (gave_up) return std::nullopt;
    if (speaking) return pending;
    // A stop of no debugger's asking: on.
  }
}

Server::End Server::serve(const std::function<bool()>& give_up) {
  auto client = wait_for_debugger(give_up);
  bool free_running = false;  // since a detach: a connection that was no debugger leaves it so
  for (;;) {
    if (!client) return End::given_up;
    auto [left, what, successor] = attend(std::move(*client), give_up);
    switch (left) {
      case Left::killed: return End::killed;
      case Left::given_up: return End::given_up;
      case Left::detached:
      case Left::lost:
      case Left::silent: break;
    }
    if (run_over_) {
      log("GDB: " + what + "; the run is over");
      return End::ended;
    }
    if (left == Left::silent && successor) {
      log("GDB: " + what);
      client = std::move(successor);
    } else if (left == Left::detached || (left == Left::silent && free_running)) {
      log("GDB: " + what + "; the board runs on, and the next debugger may attach on " + where());
      free_running = true;
      bool gave_up = false;
      client = run_free(give_up, gave_up);
      if (!client) return gave_up ? End::given_up : End::ended;
    } else {
      free_running = false;
      log("GDB: " + what + "; the board stays halted at PC " + hex32(target_.read_register(15)) +
          ", waiting for the next debugger on " + where());
      client = wait_for_debugger(give_up);
    }
  }
}

}  // namespace vboard::gdb
