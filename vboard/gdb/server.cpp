#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.h"

namespace vboard::gdb {

namespace {

constexpr std::string_view supported = "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+";
static_assert(packet_size == 0x4000, "the PacketSize qSupported advertises");
constexpr int retransmissions = 8;
constexpr char interrupt_byte = '\x03';
// The longest a wait goes without asking give_up: a signal that lands just
// before a wait begins is still seen.
constexpr int wait_slice_ms = 200;
// While the target runs its slices ask for interrupts far more often than a
// person notices; the sockets are looked at no more often than this.
constexpr auto socket_check_interval = std::chrono::milliseconds(2);
// Reads per look while the target runs (of up to 64 KiB each): a flood can
// neither keep it from running nor hold back an 0x03 for long.
constexpr int reads_per_check = 16;
// A refused connection gets this long to open with a packet, and then to
// take its answer before the close.
constexpr int refusal_linger_ms = 100;

using Clock = std::chrono::steady_clock;

std::string system_error(const std::string& what, int error = errno) { return what + ": " + std::strerror(error); }

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

bool run_is_over(StopCause cause) { return cause == StopCause::exited || cause == StopCause::fault; }

std::string_view stop_reply(StopCause cause) {
  switch (cause) {
    case StopCause::breakpoint:
    case StopCause::step: return "T05";
    case StopCause::interrupted: return "S02";
    case StopCause::fault: return "S0B";
    case StopCause::exited: return "W00";
  }
  return "S05";
}

// "a,b" or "a,b:rest" (with_data): the two numbers and what follows the colon.
struct Range {
  std::uint32_t address, length;
  std::string_view data;
};

std::optional<Range> parse_range(std::string_view args, bool with_data) {
  const auto comma = args.find(',');
  const auto colon = with_data ? args.find(':') : args.size();
  if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) return std::nullopt;
  const auto address = protocol::parse_number(args.substr(0, comma));
  const auto length = protocol::parse_number(args.substr(comma + 1, colon - comma - 1));
  if (!address || !length) return std::nullopt;
  return Range{*address, *length, with_data ? args.substr(colon + 1) : std::string_view{}};
}

}  // namespace

// One debugger's connection: framing and acknowledgements over the socket,
// and the packets it sends turned into calls on the target. What it receives
// goes through one fixed buffer and a packet of at most packet_size bytes.
class Server::Session {
 public:
  Session(Server& server, Client client, const std::function<bool()>& give_up)
      : server_(server), target_(server.target_), client_(std::move(client)), give_up_(give_up) {}

  // A debugger's breakpoints leave with it.
  ~Session() {
    for (const auto address : breakpoints_) target_.remove_breakpoint(address);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome run() {
    for (;;) {
      const auto received = receive_packet();
      if (!received) return *lost_;
      std::optional<Left> end;
      const std::string reply = *received ? handle(payload_, end) : too_long_reply();
      if (lost_) return *lost_;
      if (end) {
        // Nothing follows that a lost reply could hold up: no waiting for its ack.
        send_raw(protocol::frame(reply));
        return {*end, "the debugger (" + client_.peer + ") detached"};
      }
      if (!send_packet(reply)) return *lost_;
      if (std::exchange(stop_acks_, false)) acks_ = false;
    }
  }

 private:
  void lose(Left how, std::string what) {
    if (!lost_) lost_ = Outcome{how, std::move(what)};
  }
  void closed() {
    if (!spoke_) {
      lose(Left::lost, "a connection from " + client_.peer + " closed without sending anything (a port probe?)");
    } else if (in_packet_) {
      lose(Left::lost, "the debugger (" + client_.peer + ") went away in the middle of a packet");
    } else {
      lose(Left::lost, "the debugger (" + client_.peer + ") went away without detaching");
    }
  }
  void failed(int error) {
    // A reset (a peer that closed with our ack unread) or a broken pipe is the
    // debugger going away, like an orderly close.
    if (error == ECONNRESET || error == EPIPE) {
      closed();
      return;
    }
    lose(Left::lost, system_error("the connection to the debugger (" + client_.peer + ") failed", error));
  }

  // Waits until the socket is ready for `events`, turning away other debuggers
  // meanwhile. false: the connection is lost or give_up said so.
  bool wait_ready(short events) {
    for (;;) {
      if (lost_) return false;
      if (give_up_ && give_up_()) {
        lose(Left::given_up, "given up");
        return false;
      }
      pollfd fds[] = {{client_.socket.get(), events, 0}, {server_.listener_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, wait_slice_ms);
      if (ready < 0 && errno != EINTR) {
        failed(errno);
        return false;
      }
      if (ready <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) server_.refuse_pending("another debugger is attached");
      if (fds[0].revents != 0) return true;
    }
  }

  // Refills the buffer, once it has all been taken, with what the socket
  // holds; with `wait`, waits for something. false: nothing came.
  bool receive(bool wait) {
    for (;;) {
      if (lost_) return false;
      const ssize_t n = ::recv(client_.socket.get(), input_.data(), input_.size(), MSG_DONTWAIT);
      if (n > 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (!std::exchange(spoke_, true)) {
          server_.log("GDB: debugger attached (" + client_.peer + "); the board is halted at PC " +
                      hex32(target_.read_register(15)));
        }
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
  std::optional<char> next_byte() {
    if (pos_ == end_ && !receive(true)) return std::nullopt;
    return input_[pos_++];
  }

  bool send_raw(std::string_view bytes) {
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

  // The next packet's payload into payload_: true, or false for one over
  // packet_size, whose bytes were dropped as they came. nullopt: the connection is gone.
  std::optional<bool> receive_packet() {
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
        if (!send_raw("+")) return std::nullopt;
        return fits;
      }
      if (!send_raw("-")) return std::nullopt;
    }
  }

  std::string too_long_reply() const {
    server_.log("GDB: refused a packet over " + std::to_string(packet_size) + " bytes from the debugger (" +
                client_.peer + ")");
    return "E.packet over " + std::to_string(packet_size) + " bytes (PacketSize)";
  }

  bool send_packet(std::string_view payload) {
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
  bool take_interrupt() {
    const char* begin = input_.data() + pos_;
    const auto* hit = static_cast<const char*>(std::memchr(begin, interrupt_byte, end_ - pos_));
    const std::size_t upto = hit != nullptr ? static_cast<std::size_t>(hit - input_.data()) : end_;
    dropped_ += upto - pos_;
    pos_ = hit != nullptr ? upto + 1 : end_;
    return hit != nullptr;
  }

  // Called by the target while it runs: an 0x03, whatever came before it, or
  // the debugger going away, stops it.
  bool interrupt_requested() {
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

  std::string handle(std::string_view packet, std::optional<Left>& end) {
    if (packet.empty()) return {};
    const std::string_view args = packet.substr(1);
    switch (packet.front()) {
      case '?': return "S05";
      case 'g': return read_registers();
      case 'G': return write_registers(args);
      case 'p': return read_register(args);
      case 'P': return write_register(args);
      case 'm': return read_memory(args);
      case 'M': return write_memory(args, false);
      case 'X': return write_memory(args, true);
      case 'Z':
      case 'z': return breakpoint(packet.front() == 'Z', args);
      case 'c':
      case 'C':
      case 's':
      case 'S': return run(packet);
      case 'k': end = Left::killed; return "OK";
      case 'D': end = Left::detached; return "OK";
      case 'H':
      case 'T': return "OK";  // one thread, always alive
      case 'q': return query(packet);
      case 'Q':
        if (packet == "QStartNoAckMode") {
          stop_acks_ = true;  // after this reply has been acknowledged
          return "OK";
        }
        return {};
      default: return {};
    }
  }

  std::string read_registers() {
    std::string text;
    for (unsigned i = 0; i < register_count; ++i) text += protocol::register_hex(target_.read_register(i));
    return text;
  }

  std::string write_registers(std::string_view args) {
    if (args.size() != 8 * register_count) return "E01";
    std::uint32_t values[register_count];
    for (unsigned i = 0; i < register_count; ++i) {
      const auto value = protocol::parse_register_hex(args.substr(8 * i, 8));
      if (!value) return "E01";
      values[i] = *value;
    }
    for (unsigned i = 0; i < register_count; ++i) target_.write_register(i, values[i]);
    return "OK";
  }

  std::string read_register(std::string_view args) {
    const auto index = protocol::parse_number(args);
    if (!index || *index >= register_count) return "E01";
    return protocol::register_hex(target_.read_register(*index));
  }

  std::string write_register(std::string_view args) {
    const auto equals = args.find('=');
    if (equals == std::string_view::npos) return "E01";
    const auto index = protocol::parse_number(args.substr(0, equals));
    const auto value = protocol::parse_register_hex(args.substr(equals + 1));
    if (!index || *index >= register_count || !value) return "E01";
    target_.write_register(*index, *value);
    return "OK";
  }

  std::string read_memory(std::string_view args) {
    const auto range = parse_range(args, false);
    if (!range) return "E01";
    // A shorter reply than asked for is allowed; GDB asks again for the rest.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(range->length, packet_size / 2 - 8));
    if (!target_.read_memory(range->address, bytes)) return "E01";
    return protocol::to_hex(bytes);
  }

  std::string write_memory(std::string_view args, bool binary) {
    const auto range = parse_range(args, true);
    if (!range) return "E01";
    std::vector<std::uint8_t> bytes;
    if (binary) {
      const auto plain = protocol::unescape_binary(range->data);
      if (!plain) return "E01";
      bytes.assign(plain->begin(), plain->end());
    } else {
      auto decoded = protocol::from_hex(range->data);
      if (!decoded) return "E01";
      bytes = std::move(*decoded);
    }
    if (bytes.size() != range->length) return "E01";
    if (bytes.empty()) return "OK";  // GDB's probe for X
    return target_.write_memory(range->address, bytes) ? "OK" : "E01";
  }

  std::string breakpoint(bool insert, std::string_view args) {
    // type,address,kind; only software breakpoints (type 0).
    if (!args.starts_with("0,")) return {};
    const auto range = parse_range(args.substr(2), false);
    if (!range || (range->length != 2 && range->length != 4)) return "E01";
    if (insert) {
      if (!target_.insert_breakpoint(range->address)) return "E01";
      breakpoints_.insert(range->address);
      return "OK";
    }
    if (!target_.remove_breakpoint(range->address)) return "E01";
    breakpoints_.erase(range->address);
    return "OK";
  }

  // c[addr], s[addr], Csig[;addr], Ssig[;addr]; the signal is not delivered.
  std::string run(std::string_view packet) {
    const char kind = packet.front();
    std::string_view address = packet.substr(1);
    if (kind == 'C' || kind == 'S') {
      const auto semicolon = address.find(';');
      address = semicolon == std::string_view::npos ? std::string_view{} : address.substr(semicolon + 1);
    }
    if (!address.empty()) {
      const auto pc = protocol::parse_number(address);
      if (!pc) return "E01";
      target_.write_register(15, *pc);
    }
    const StopCause cause = kind == 'c' || kind == 'C'
                                ? target_.resume([this] { return interrupt_requested(); })
                                : target_.step();
    if (run_is_over(cause)) server_.run_over_ = true;
    if (dropped_ != 0) {
      server_.log("GDB: dropped " + std::to_string(std::exchange(dropped_, 0)) +
                  " bytes the debugger sent while the board ran (only 0x03 is taken then)");
    }
    return std::string(stop_reply(cause));
  }

  std::string query(std::string_view packet) {
    if (packet.starts_with("qSupported")) return std::string(supported);
    if (packet == "qAttached") return "1";
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (packet == "qC") return "QC1";
    if (packet == "qOffsets") return "Text=0;Data=0;Bss=0";
    constexpr std::string_view features = "qXfer:features:read:";
    if (packet.starts_with(features)) return read_features(packet.substr(features.size()));
    return {};
  }

  // target.xml:OFF,LEN
  static std::string read_features(std::string_view args) {
    constexpr std::string_view annex = "target.xml:";
    if (!args.starts_with(annex)) return "E00";
    const auto range = parse_range(args.substr(annex.size()), false);
    if (!range) return "E01";
    const std::string_view xml = protocol::target_description();
    if (range->address >= xml.size()) return "l";
    const auto chunk = xml.substr(range->address, range->length);
    const bool last = range->address + chunk.size() >= xml.size();
    return (last ? "l" : "m") + protocol::escape_binary(chunk);
  }

  Server& server_;
  Target& target_;
  Client client_;
  const std::function<bool()>& give_up_;
  std::array<char, 64 * 1024> input_{};  // received; taken from pos_ to end_
  std::size_t pos_ = 0, end_ = 0;
  std::string payload_;
  bool acks_ = true;
  bool stop_acks_ = false;
  bool spoke_ = false;      // a byte has come
  bool in_packet_ = false;  // between a '$' and its checksum
  std::set<std::uint32_t> breakpoints_;  // inserted by this debugger and still there
  std::uint64_t dropped_ = 0;            // received while the target ran, not 0x03
  Clock::time_point last_check_{};
  std::optional<Outcome> lost_;  // the connection is gone or give_up said so
};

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

std::optional<Server::Client> Server::accept_client() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Gone again before it was taken, or a signal: nothing to serve.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return std::nullopt;
    throw std::runtime_error(system_error("GDB server on " + where() + ": accept failed"));
  }
  Client client{posix::UniqueFd(fd), "?"};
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
      if (pending) {
        refuse_pending("another debugger is attaching");
      } else {
        try {
          pending = accept_client();
        } catch (const std::exception& e) {
          log(std::string("GDB: ") + e.what());
        }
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
  for (;;) {
    if (!client) return End::given_up;
    const auto [left, what] = attend(std::move(*client), give_up);
    switch (left) {
      case Left::killed: return End::killed;
      case Left::given_up: return End::given_up;
      case Left::detached:
      case Left::lost: break;
    }
    if (run_over_) {
      log("GDB: " + what + "; the run is over");
      return End::ended;
    }
    if (left == Left::detached) {
      log("GDB: " + what + "; the board runs on, and the next debugger may attach on " + where());
      bool gave_up = false;
      client = run_free(give_up, gave_up);
      if (!client) return gave_up ? End::given_up : End::ended;
    } else {
      log("GDB: " + what + "; the board stays halted at PC " + hex32(target_.read_register(15)) +
          ", waiting for the next debugger on " + where());
      client = wait_for_debugger(give_up);
    }
  }
}

}  // namespace vboard::gdb
