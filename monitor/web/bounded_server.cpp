#include "bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace adcmon::web {

namespace {

using namespace std::chrono_literals;

// Far more than the page's requests need (the longest is a URL with a seq
// and the browser's headers), far less than would matter in memory.
constexpr std::size_t max_request_bytes = 64 * 1024;
// A request line longer than httplib answers 414 for is cut here, so that
// the answer comes without reading the rest, however long.
constexpr std::size_t max_request_line = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH + 1;
// From a request's first byte to the end of its headers. httplib's read
// timeout is per read: a client sending a byte every few seconds would hold
// a thread for ever.
constexpr auto header_deadline = 3s;
constexpr int requests_per_connection = 100;
constexpr int max_waiting = 64;  // connections accepted but not yet given a thread
// httplib's own settings; the stream below waits by them.
constexpr std::time_t idle_timeout_s = 5;  // between requests on one connection
constexpr std::time_t read_timeout_s = 5;  // for each read, within the header deadline
// A page whose stream cannot be written for this long is dropped; its
// browser reconnects and resumes from the history.
constexpr std::time_t write_timeout_s = 5;

bool wait_for(socket_t sock, short events, std::chrono::milliseconds limit) {
  pollfd fd{sock, events, 0};
  for (;;) {
    const int n = ::poll(&fd, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;  // a hang-up or an error counts: the read or write that follows says which
  }
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int result = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                    service.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host.data();
    port = std::atoi(service.data());
  }
}

std::chrono::milliseconds timeout(std::time_t seconds, std::time_t microseconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(seconds) +
                                                               std::chrono::microseconds(microseconds));
}

// One connection's socket, read through a small buffer (httplib reads a
// request a byte at a time) within a budget and a deadline that each request
// renews. Nothing here takes a body, so all a request reads is its line and
// headers.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void start_request() {
    budget_ = max_request_bytes;
    deadline_ = std::chrono::steady_clock::now() + header_deadline;
    first_line_ = 0;
    in_first_line_ = true;
  }
  bool has_buffered() const { return begin_ < end_; }
  // The request line was cut: the rest of it is still unread.
  bool cut() const { return cut_; }

  bool is_readable() const override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 && wait_for(sock_, POLLIN, std::min(left, read_timeout_));
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char* out, size_t size) override {
    if (cut_) return 0;  // the headers httplib reads for its 414 end here
    if (in_first_line_ && first_line_ == max_request_line) {
      // httplib sees a line over its limit and answers 414.
      cut_ = true;
      *out = '\n';
      return 1;
    }
    while (!has_buffered()) {
      if (budget_ == 0) return -1;  // a request larger than any the page sends
      if (!is_readable()) return -1;
      const ssize_t n = ::recv(sock_, buffer_.data(), std::min(buffer_.size(), budget_), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      budget_ -= end_;
    }
    std::size_t n = std::min(size, end_ - begin_);
    if (in_first_line_) {
      n = std::min(n, max_request_line - first_line_);
      const char* data = buffer_.data() + begin_;
      if (const void* lf = std::memchr(data, '\n', n)) {
        n = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        in_first_line_ = false;
      }
      first_line_ += n;
    }
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // All of it, or -1 once the page has taken nothing for the write timeout
  // (or the connection was shut down): a stalled page costs no more.
  ssize_t write(const char* data, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(sock_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t first_line_ = 0;  // bytes of the request line so far
  bool in_first_line_ = false;
  bool cut_ = false;
};

// Everything is sent as it is, whatever the client accepts: httplib would
// compress with brotli at its slowest setting (about 1 MB of JSON a second,
// 50 s for the whole history as CSV), and even gzip takes four times longer
// end to end on loopback than the bytes themselves (bench/web_load.py).
void serve_as_is(httplib::Request& request) { request.headers.erase("Accept-Encoding"); }

// Set while the accepting thread closes a connection that would wait too long.
thread_local bool shedding = false;

// httplib's thread pool, with a bound on the connections waiting for it.
class SheddingQueue final : public httplib::TaskQueue {
 public:
  explicit SheddingQueue(std::size_t threads) : pool_(threads) {}

  void enqueue(std::function<void()> job) override {
    if (waiting_.load() >= max_waiting) {
      shedding = true;
      job();  // closes the connection at once (process_and_close_socket)
      shedding = false;
      return;
    }
    ++waiting_;
    pool_.enqueue([this, job = std::move(job)] {
      --waiting_;
      job();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int> waiting_{0};
};

}  // namespace

BoundedServer::BoundedServer(std::size_t threads) {
  // httplib deletes the queue it asks for.
  new_task_queue = [threads] { return std::make_unique<SheddingQueue>(threads).release(); };
  // What the Keep-Alive header tells the client, and what the stream waits by.
  set_keep_alive_max_count(requests_per_connection);
  set_keep_alive_timeout(idle_timeout_s);
  set_read_timeout(read_timeout_s);
  set_write_timeout(write_timeout_s);
}

bool BoundedServer::loopback_only() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  }
  return false;
}

void BoundedServer::stop_all() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const socket_t sock : open_) ::shutdown(sock, SHUT_RDWR);
  }
  stop();
}

bool BoundedServer::enrol(socket_t sock) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.insert(sock);
  return true;
}

void BoundedServer::leave(socket_t sock) {
  std::lock_guard lock(mutex_);
  open_.erase(sock);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (!shedding && enrol(sock)) {
    ConnectionStream stream(sock, timeout(read_timeout_sec_, read_timeout_usec_),
                            timeout(write_timeout_sec_, write_timeout_usec_));
    for (int left = requests_per_connection; left > 0; --left) {
      if (!stream.has_buffered() && !wait_for(sock, POLLIN, timeout(keep_alive_timeout_sec_, 0))) break;
      stream.start_request();
      bool closed = false;
      ok = process_request(stream, left == 1, closed, serve_as_is);
      if (!ok || closed || stream.cut()) break;
    }
    leave(sock);  // before the close, so that stop_all() never shuts down a reused number
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace adcmon::web
