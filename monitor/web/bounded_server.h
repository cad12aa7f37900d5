// cpp-httplib's server, with its connections on a short leash. httplib 0.11
// bounds the length of a header line but not the number of lines, nor the
// time a request may take to arrive, nor the connections that wait for a
// thread, so clients could grow our memory without end or hold every thread
// by sending a byte now and then; and a thread waiting on an idle or stalled
// connection would hold up stop() for seconds. Here each connection reads
// through a stream of ours that allows a request a fixed number of bytes and
// a deadline for its headers, connections beyond a few waiting ones are
// closed as they come, and stop() shuts every open connection down, which
// wakes its thread at once.
#pragma once

#include <httplib.h>

#include <mutex>
#include <set>

namespace adcmon::web {

class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(std::size_t threads);
  // Ends the listening and every connection.
  void stop_all();
  // Once bound: whether only this machine can connect.
  bool loopback_only() const;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool enrol(socket_t sock);
  void leave(socket_t sock);

  std::mutex mutex_;
  std::set<socket_t> open_;
  bool stopping_ = false;
};

}  // namespace adcmon::web
