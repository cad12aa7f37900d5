#include "gdb_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace test_support {

std::string with_checksum(std::string_view payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);  // the checksum sums the bytes
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + std::string(payload) + tail;
}

GdbClient::GdbClient(std::uint16_t port, std::chrono::milliseconds limit)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), limit_(limit) {
  if (!socket_) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  const int on = 1;  // each small write goes out at once
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void GdbClient::reset() {
  const linger abort{1, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  socket_.reset();
}

void GdbClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void GdbClient::flood(std::size_t mib, char fill_byte) {
  const std::string chunk(64 * 1024, fill_byte);
  for (std::size_t i = 0; i < mib * 16; ++i) send_raw(chunk);
}

bool GdbClient::flood_until_closed(std::chrono::seconds limit) {
  const std::string noise(1 << 20, 'x');
  const timeval slice{1, 0};  // each send blocks no longer
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::send(socket_.get(), noise.data(), noise.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) {
      return true;
    }
  }
  return false;
}

bool GdbClient::fill() {
  pollfd p{socket_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit_.count())) != 1) return false;
  char buffer[4096];
  const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  input_.erase(0, pos_);
  pos_ = 0;
  input_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool GdbClient::hung_up() {
  for (;;) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit_.count())) != 1) return false;
    char buffer[4096];
    if (::recv(socket_.get(), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

char GdbClient::byte() {
  if (pos_ == input_.size() && !fill()) return '\0';
  return input_[pos_++];
}

std::string GdbClient::receive() {
  char c = byte();
  if (c != '$') return std::string("<got ") + (c == '\0' ? "nothing" : std::string(1, c)) + ">";
  std::string framed = "$";
  while ((c = byte()) != '#' && c != '\0') framed += c;
  framed += c;
  framed += byte();
  framed += byte();
  const std::string payload = framed.substr(1, framed.size() - 4);
  if (framed != with_checksum(payload)) return "<bad checksum " + framed + ">";
  if (acks) send_raw("+");
  return payload;
}

void GdbClient::send(std::string_view payload) {
  send_raw(with_checksum(payload));
  if (!acks) return;
  const char ack = byte();
  if (ack != '+') {
    throw std::runtime_error("no '+' for " + std::string(payload.substr(0, 40)) + ", got " +
                             (ack == '\0' ? std::string("nothing") : std::string(1, ack)));
  }
}

void GdbClient::expect(std::string_view text) {
  for (;;) {
    const auto at = input_.find(text, pos_);
    if (at != std::string::npos) {
      pos_ = at + text.size();
      return;
    }
    // Only what could still begin the text is kept: a flood's echo stays bounded.
    if (input_.size() - pos_ > text.size()) pos_ = input_.size() - text.size();
    if (!fill()) throw std::runtime_error("the server sent no \"" + std::string(text.substr(0, 40)) + "\"");
  }
}

}  // namespace test_support
