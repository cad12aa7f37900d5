// Where --web serves the page: [HOST:]PORT, the host 127.0.0.1 unless given,
// so that a network sees the page only when asked to (0.0.0.0:8080).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace adcmon::web {

struct Endpoint {
  std::string host;  // a name or a numeric address; IPv6 without its brackets
  int port = 0;      // 0: any free port, named once bound
};

inline constexpr const char* default_host = "127.0.0.1";

// [HOST:]PORT cut at its last colon (outside IPv6's brackets), the host
// default_host when not given; nullopt when it cannot be cut (IPv6 without
// brackets, brackets around something else). Neither part is checked.
struct EndpointParts {
  std::string_view host;
  std::string_view port;
};
std::optional<EndpointParts> split_endpoint(std::string_view text);

// "8080", "0.0.0.0:8080", "localhost:8080", "[::1]:8080"; nullopt for
// anything else (an empty host, a port above 65535, IPv6 without brackets).
std::optional<Endpoint> parse_endpoint(std::string_view text);

// http://HOST:PORT/ with IPv6 in brackets.
std::string url(const Endpoint& endpoint);

// Whether a request's Host header names this server: the host it was bound
// to, the address the connection came in on (`local_ip`), or this machine by
// loopback (localhost, 127.0.0.1, [::1]), with its port (which only port 80
// may leave out). A page of another site whose name a rebinding DNS points
// at us sends that name, and is refused.
bool names_this_server(std::string_view host, const Endpoint& bound, std::string_view local_ip);

}  // namespace adcmon::web
