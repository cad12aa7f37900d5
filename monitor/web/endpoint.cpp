#include "endpoint.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace adcmon::web {

namespace {

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  int port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port > 65535) return std::nullopt;
  return port;
}

bool plausible_host(std::string_view host) {
  return !host.empty() && host.size() <= 253 && std::none_of(host.begin(), host.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) || c == '/' ||
           c == '[' || c == ']';
  });
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool names_this_server(std::string_view host, const Endpoint& bound, std::string_view local_ip) {
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    if (name.find(':') == std::string_view::npos) return false;  // brackets are for IPv6
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  const auto number = port ? parse_port(*port) : std::optional<int>(80);
  if (!number || *number != bound.port || name.empty()) return false;
  // An IPv4 client of a dual-stack socket comes in on ::ffff:a.b.c.d.
  if (local_ip.starts_with("::ffff:") && local_ip.find('.') != std::string_view::npos) local_ip.remove_prefix(7);
  for (const std::string_view known : {std::string_view(bound.host), local_ip, std::string_view("localhost"),
                                       std::string_view("127.0.0.1"), std::string_view("::1")}) {
    if (!known.empty() && same_name(name, known)) return true;
  }
  return false;
}

std::optional<EndpointParts> split_endpoint(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto host = text.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6
    return EndpointParts{host, text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return EndpointParts{default_host, text};
  const auto host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  return EndpointParts{host, text.substr(colon + 1)};
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const auto parts = split_endpoint(text);
  if (!parts) return std::nullopt;
  const auto number = parse_port(parts->port);
  if (!number || !plausible_host(parts->host)) return std::nullopt;
  return Endpoint{std::string(parts->host), *number};
}

std::string url(const Endpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port) + "/";
}

}  // namespace adcmon::web
