#include "web_server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "assets.h"
#include "bounded_server.h"
#include "csv_writer.h"
#include "exit_codes.h"
#include "quiet_thread.h"

namespace adcmon::web {

namespace {

using namespace std::chrono_literals;

// Pages that may watch at once, each holding one of the server's threads;
// the others serve the page's files and JSON. Enough of those that dozens of
// clients that are slow to send their headers (each held until its header
// deadline) leave threads for a real request.
constexpr int max_streams = 8;
constexpr std::size_t server_threads = 64;
// Readings a request may ask for, and a stream's or a download's step.
constexpr std::size_t max_limit = 100'000;
constexpr std::size_t batch = 2'000;
// How long a stream waits for news before it looks whether the server is going down.
constexpr auto stream_poll = 250ms;
// What a stream has, once the server goes down, to tell its page so.
constexpr auto stream_farewell = 300ms;
// A comment now and then shows a page that the stream is alive, and a dead
// page shows up as a failed write.
constexpr auto stream_keepalive = 15s;
// Nothing the page sends has a body.
constexpr std::size_t max_payload = 1024;

// "12" -> 12; nullopt for anything but 1 to 20 decimal digits that fit.
std::optional<std::uint64_t> parse_seq(const std::string& text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 20) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const char* reason(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request too large";
    case 414: return "URI too long";
    case 503: return "busy";
    default: return status >= 500 ? "server error" : "refused";
  }
}

void refuse(httplib::Response& response, int status, const std::string& why) {
  response.status = status;
  response.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Reuses the address after a restart, but (unlike httplib's default,
// SO_REUSEPORT) never shares a port that another program listens on.
void exclusive_port(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

struct WebServer::Impl {
  Impl(const Capture& server_capture, const std::optional<MetricsSource>& server_metrics, Feed& server_feed)
      : capture(server_capture), metrics(server_metrics), feed(server_feed), server(server_threads) {}

  void route();
  void serve_readings(const httplib::Request& request, httplib::Response& response, bool csv);
  void serve_events(const httplib::Request& request, httplib::Response& response);

  const Capture& capture;
  const std::optional<MetricsSource>& metrics;
  Feed& feed;
  Endpoint bound;  // its port once bound, before the server runs
  BoundedServer server;
  std::atomic<int> streams{0};
  std::atomic<bool> finished{false};
  std::jthread thread;
};

WebServer::WebServer(const Endpoint& endpoint, Capture capture, std::optional<MetricsSource> metrics)
    : capture_(std::move(capture)), metrics_(std::move(metrics)), impl_(std::make_unique<Impl>(capture_, metrics_, feed_)) {
  const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(endpoint.host.c_str(), nullptr, &hints, &found); error != 0) {
    throw Failure(Exit::usage, "--web: cannot find host " + endpoint.host + ": " + ::gai_strerror(error));
  }
  ::freeaddrinfo(found);

  auto& server = impl_->server;
  server.set_socket_options(exclusive_port);
  server.set_payload_max_length(max_payload);
  impl_->route();

  errno = 0;
  int port = endpoint.port;
  if (port == 0) {
    port = server.bind_to_any_port(endpoint.host);
  } else if (!server.bind_to_port(endpoint.host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int error = errno;
    throw Failure(Exit::usage, "--web: cannot serve on " + where + ": " +
                                   (error != 0 ? std::strerror(error) : "the address cannot be bound"));
  }
  impl_->bound = {endpoint.host, port};
  exposed_ = !server.loopback_only();
  url_ = web::url(impl_->bound);
  impl_->thread = quiet_thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->finished = true;
  });
}

WebServer::~WebServer() {
  feed_.close();
  // A moment for each stream to send its last news and `end`.
  const auto deadline = Clock::now() + stream_farewell;
  while (impl_->streams > 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // stop() does nothing until the server runs.
  while (!impl_->server.is_running() && !impl_->finished) std::this_thread::sleep_for(1ms);
  impl_->server.stop_all();
  impl_->thread.join();
}

void WebServer::Impl::route() {
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      // dygraphs styles its legend and labels inline.
      {"Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'"},
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // The rest of an overlong request line is never read.
    if (response.status == 414) response.set_header("Connection", "close");
    if (response.body.empty()) {
      response.set_content(std::to_string(response.status) + " " + reason(response.status) + "\n",
                           "text/plain; charset=utf-8");
    }
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    refuse(response, 500, "500 the request failed");
  });

  // A request for another host is refused before anything is served (a
  // page of another site that a rebinding DNS sends here). Nothing here
  // takes a body: refused before httplib would read one, and the connection
  // closed, since the rest of the request is still unread.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    const auto hosts = request.get_header_value_count("Host");
    if (hosts > 1 || (hosts == 0 && request.version != "HTTP/1.0")) {
      response.set_header("Connection", "close");
      refuse(response, 400, "400 a request needs one Host header");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hosts == 1 && !names_this_server(request.get_header_value("Host"), bound, request.local_addr)) {
      response.set_header("Connection", "close");
      refuse(response, 403, "403 Host must be this server's address or localhost, with its port");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool body = request.has_header("Transfer-Encoding") ||
                      (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (get && !body) return httplib::Server::HandlerResponse::Unhandled;
    response.set_header("Connection", "close");
    if (get) {
      refuse(response, 413, "413 a request here has no body");
    } else {
      response.set_header("Allow", "GET, HEAD");
      refuse(response, 405, "405 only GET and HEAD");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/status\\.json", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(status_json(feed.status().status, capture), "application/json");
  });
  server.Get("/readings\\.json", [this](const httplib::Request& request, httplib::Response& response) {
    serve_readings(request, response, false);
  });
  server.Get("/readings\\.csv", [this](const httplib::Request& request, httplib::Response& response) {
    serve_readings(request, response, true);
  });
  server.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    serve_events(request, response);
  });
  if (metrics) {
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(metrics_text(*metrics), metrics_content_type);
    });
  }
  server.Get("/favicon\\.ico", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.Get("/.*", [](const httplib::Request& request, httplib::Response& response) {
    for (const auto& asset : assets()) {
      if (request.path == asset.path) {
        response.set_content(asset.body.data(), asset.body.size(), std::string(asset.content_type).c_str());
        return;
      }
    }
    response.status = 404;
  });
}

// Streamed, a batch at a time, up to the newest reading when the request
// came: memory stays small however much is asked for. `before=SEQ` gives
// the newest readings below SEQ instead (a page starts with now, then fills
// in the past); the CSV takes `until=SEQ` (the last one wanted) for a view.
void WebServer::Impl::serve_readings(const httplib::Request& request, httplib::Response& response, bool csv) {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> until;
  for (const auto& [name, seq, allowed] : {std::tuple{"since", &since, true}, std::tuple{"before", &before, !csv},
                                           std::tuple{"until", &until, csv}}) {
    if (!allowed || !request.has_param(name)) continue;
    *seq = parse_seq(request.get_param_value(name));
    if (!*seq) return refuse(response, 400, std::string(name) + ": expected the seq of a reading, a whole number");
  }
  if (since && before) return refuse(response, 400, "since and before: one or the other");
  std::size_t limit = csv ? history_capacity : max_limit;
  if (!csv && request.has_param("limit")) {
    const auto n = parse_seq(request.get_param_value("limit"));
    if (!n || *n == 0 || *n > max_limit) {
      return refuse(response, 400, "limit: expected 1 to " + std::to_string(max_limit));
    }
    limit = static_cast<std::size_t>(*n);
  }
  struct Cursor {
    std::uint64_t seq;
    std::uint64_t end;
    std::size_t left;
    bool started = false;
  };
  Cursor start{since.value_or(0), feed.newest(), limit};
  if (until) start.end = std::min(start.end, *until);
  if (before) {
    const auto span = feed.before(*before, limit);
    start.seq = span ? span->first - 1 : 0;
    start.end = span ? span->last : 0;  // none: an empty array
  }
  auto cursor = std::make_shared<Cursor>(start);
  if (csv) {
    response.set_header("Content-Disposition",
                        "attachment; filename=\"adcmon-" + utc_text(capture.started, "%Y%m%dT%H%M%SZ") + ".csv\"");
  }
  response.set_chunked_content_provider(
      csv ? "text/csv; charset=utf-8" : "application/json",
      [this, cursor, csv](std::size_t, httplib::DataSink& sink) {
        if (feed.closed()) return false;
        std::string out;
        if (!cursor->started) out = csv ? csv_header : "[";
        auto slice = feed.after(cursor->seq, std::min(batch, cursor->left));
        bool first = !cursor->started;
        bool done = slice.readings.empty();
        cursor->started = true;
        for (const auto& reading : slice.readings) {
          // Past the newest of the request's time (also when the history has moved on past it).
          done = reading.seq > cursor->end;
          if (done) break;
          if (csv) {
            append_csv_row(out, reading.time, reading.seq, reading.value, capture.vref);
          } else {
            if (!first) out += ',';
            append_json(out, reading, capture.vref);
          }
          first = false;
          cursor->seq = reading.seq;
          --cursor->left;
        }
        done = done || cursor->seq >= cursor->end || cursor->left == 0;
        if (done && !csv) out += ']';
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        if (done) sink.done();
        return true;
      });
}

// Server-sent events: `readings` (a JSON array, its id the last seq, so that
// a browser that reconnects resumes where it was), `status` when it changes,
// `skipped` when a page asks for readings no longer kept, and `end` when
// adcmon stops.
void WebServer::Impl::serve_events(const httplib::Request& request, httplib::Response& response) {
  const std::string from = request.has_header("Last-Event-ID") ? request.get_header_value("Last-Event-ID")
                           : request.has_param("since")         ? request.get_param_value("since")
                                                                : "0";
  const auto since = parse_seq(from);
  if (!since) return refuse(response, 400, "since: expected the seq of a reading, a whole number");
  if (streams.fetch_add(1) >= max_streams) {
    --streams;
    return refuse(response, 503, "503 " + std::to_string(max_streams) + " pages are watching already");
  }
  struct Stream {
    std::uint64_t cursor;
    std::uint64_t version = 0;
    bool started = false;
    Clock::time_point last_write;
  };
  auto stream = std::make_shared<Stream>(Stream{*since, 0, false, Clock::now()});
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](std::size_t, httplib::DataSink& sink) {
        std::string out;
        if (stream->started) {
          feed.wait(stream->cursor, stream->version, stream_poll);
        } else {
          out = "retry: 1000\n\n";
          stream->started = true;
        }
        // Going down: the last readings and the status the feed took at its
        // close, then `end`, so that a page says adcmon is gone rather than
        // show its last figures as current.
        const bool closing = feed.closed();
        // The status first: a page that reconnects to another run of adcmon
        // learns so before that run's readings.
        const auto snapshot = feed.status();
        if (snapshot.version != stream->version) {
          stream->version = snapshot.version;
          out += "event: status\ndata: " + status_json(snapshot.status, capture) + "\n\n";
        }
        auto slice = feed.after(stream->cursor, batch);
        if (slice.skipped > 0) out += "event: skipped\ndata: " + std::to_string(slice.skipped) + "\n\n";
        if (!slice.readings.empty()) {
          stream->cursor = slice.readings.back().seq;
          out += "id: " + std::to_string(stream->cursor) + "\nevent: readings\ndata: ";
          append_json(out, slice.readings, capture.vref);
          out += "\n\n";
        }
        if (closing) {
          out += "event: end\ndata: adcmon is stopping\n\n";
          if (!sink.write(out.data(), out.size())) return false;
          sink.done();
          return true;
        }
        const auto now = Clock::now();
        if (out.empty()) {
          if (now - stream->last_write < stream_keepalive) return true;
          out = ": still here\n\n";
        }
        stream->last_write = now;
        return sink.write(out.data(), out.size());
      },
      [this](bool) { --streams; });
}

}  // namespace adcmon::web
