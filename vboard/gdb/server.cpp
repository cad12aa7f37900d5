#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.h"

namespace vboard::gdb {

namespace {

constexpr std::string_view supported = "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+";
constexpr std::size_t packet_size = 0x4000;
// Beyond this a peer is not speaking the protocol; the session ends rather than buffer without bound.
constexpr std::size_t longest_packet = 4 * packet_size;
constexpr int retransmissions = 8;
constexpr char interrupt_byte = '\x03';

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// One debugger's connection: framing and acknowledgements over the socket,
// and the packets it sends turned into calls on the target.
class Session {
 public:
  Session(posix::UniqueFd socket, Target& target, const std::function<bool()>& give_up)
      : socket_(std::move(socket)), target_(target), give_up_(give_up) {}

  Server::End run() {
    for (;;) {
      const auto packet = receive_packet();
      if (!packet) return lost_.value_or(Server::End::disconnected);
      std::optional<Server::End> end;
      const std::string reply = handle(*packet, end);
      if (lost_) return *lost_;
      if (end) {
        // Nothing follows that a lost reply could hold up: no waiting for its ack.
        send_raw(protocol::frame(reply));
        return *end;
      }
      if (!send_packet(reply)) return lost_.value_or(Server::End::disconnected);
      if (std::exchange(stop_acks_, false)) acks_ = false;
    }
  }

 private:
  // The next byte from the peer, waiting for it; nullopt once the connection is gone.
  std::optional<char> next_byte() {
    if (pos_ == input_.size() && !fill(-1)) return std::nullopt;
    return input_[pos_++];
  }

  // Reads what the socket has, waiting up to timeout_ms (-1: for ever). false: nothing came.
  bool fill(int timeout_ms) {
    if (lost_) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
      if (give_up_ && give_up_()) {
        lost_ = Server::End::given_up;
        return false;
      }
    }
    if (ready == 0) return false;
    if (ready < 0) {
      lost_ = Server::End::disconnected;
      return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(socket_.get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      lost_ = Server::End::disconnected;
      return false;
    }
    input_.erase(0, pos_);
    pos_ = 0;
    input_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        lost_ = Server::End::disconnected;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<std::string> receive_packet() {
    for (;;) {
      const auto c = next_byte();
      if (!c) return std::nullopt;
      if (*c != '$') continue;  // acks, a stray interrupt while halted, line noise
      std::string payload;
      for (;;) {
        const auto d = next_byte();
        if (!d) return std::nullopt;
        if (*d == '#') break;
        if (*d == '$') {  // the peer gave up on that packet and started over
          payload.clear();
          continue;
        }
        if (payload.size() == longest_packet) return std::nullopt;
        payload += *d;
      }
      const auto high = next_byte(), low = next_byte();
      if (!high || !low) return std::nullopt;
      if (!acks_) return payload;
      const auto sum = protocol::parse_number(std::string{*high, *low});
      if (sum && *sum == protocol::checksum(payload)) {
        if (!send_raw("+")) return std::nullopt;
        return payload;
      }
      if (!send_raw("-")) return std::nullopt;
    }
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
    return false;
  }

  // Called by the target while it runs: an 0x03 outside a packet, or the
  // debugger going away, stops it.
  bool interrupt_requested() {
    if (lost_) return true;
    for (;;) {
      const auto packet = input_.find('$', pos_);
      const auto interrupt = input_.find(interrupt_byte, pos_);
      if (interrupt < packet) {
        input_.erase(interrupt, 1);
        return true;
      }
      if (!fill(0)) return lost_.has_value();
    }
  }

  std::string handle(std::string_view packet, std::optional<Server::End>& end) {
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
      case 'k': end = Server::End::killed; return "OK";
      case 'D': end = Server::End::detached; return "OK";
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
    const bool done = insert ? target_.insert_breakpoint(range->address) : target_.remove_breakpoint(range->address);
    return done ? "OK" : "E01";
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

  posix::UniqueFd socket_;
  Target& target_;
  std::string input_;    // received, not yet taken from pos_ on
  std::size_t pos_ = 0;
  bool acks_ = true;
  bool stop_acks_ = false;
  const std::function<bool()>& give_up_;
  std::optional<Server::End> lost_;  // disconnected or given up
};

}  // namespace

Server::Server(Target& target, std::uint16_t port) : target_(target) {
  const std::string where = "GDB server on 127.0.0.1:" + std::to_string(port);
  listener_ = posix::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  if (::listen(listener_.get(), 1) != 0) throw std::runtime_error(system_error(where + ": cannot listen"));
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(system_error(where + ": cannot read the bound port"));
  }
  port_ = ntohs(address.sin_port);
}

Server::End Server::serve(const std::function<bool()>& give_up) {
  int fd;
  while ((fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    if (give_up && give_up()) return End::given_up;
  }
  if (fd < 0) throw std::runtime_error(system_error("GDB server on port " + std::to_string(port_) + ": accept failed"));
  posix::UniqueFd connection(fd);
  const int on = 1;
  // Packets are small and each waits for an answer: do not hold them back.
  ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Session(std::move(connection), target_, give_up).run();
}

}  // namespace vboard::gdb
