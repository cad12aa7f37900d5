// --web: the live page, its event stream and its JSON, served by cpp-httplib
// from threads of its own. The port's loop only hands readings to the feed,
// which never waits on a page; a page that is slow catches up from the
// history, and one that stops reading is dropped (its browser reconnects
// and catches up the same way).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "endpoint.h"
#include "feed.h"
#include "json.h"
#include "metrics.h"

namespace adcmon::web {

class WebServer {
 public:
  // Binds at once: a bad address or a taken port is Failure(Exit::usage) naming it.
  // With `metrics`, /metrics serves them too.
  WebServer(const Endpoint& endpoint, Capture capture, std::optional<MetricsSource> metrics = {});
  ~WebServer();  // ends every stream and stops the server; returns within about a second
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const std::string& url() const { return url_; }
  // Bound to an address other machines can reach.
  bool exposed() const { return exposed_; }
  // Where the port's loop hands over readings and states.
  Feed& feed() { return feed_; }

 private:
  struct Impl;
  Capture capture_;
  std::optional<MetricsSource> metrics_;
  Feed feed_;
  std::string url_;
  bool exposed_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace adcmon::web
