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

}  // namespace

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
