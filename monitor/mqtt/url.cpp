#include "url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace adcmon::mqtt {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::optional<BrokerUrl> parse_url(std::string_view text, std::string& why) {
  BrokerUrl url;
  if (text.starts_with("mqtt://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("mqtts://")) {
    text.remove_prefix(8);
    url.tls = true;
    url.port = 8883;
  } else {
    why = "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return std::nullopt;
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.find('@') != std::string_view::npos) {
    why = "no user name or password in the URL, where ps shows them: use --mqtt-credentials FILE or "
          "ADCMON_MQTT_USERNAME and ADCMON_MQTT_PASSWORD";
    return std::nullopt;
  }
  if (text.find_first_of("/?#") != std::string_view::npos) {
    why = "a broker's URL has no path (the topics are adcstream/NAME/...)";
    return std::nullopt;
  }
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      why = "an IPv6 address needs its closing bracket";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        why = "expected :PORT after the address";
        return std::nullopt;
      }
      port = rest.substr(1);
      if (port.empty()) port = "x";  // "[::1]:" has an empty port, which is wrong
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty() || port.find(':') != std::string_view::npos) {
      why = "a port is a number from 1 to 65535 (IPv6 goes in brackets)";
      return std::nullopt;
    }
  }
  if (host.empty() || host.size() > 253 ||
      std::any_of(host.begin(), host.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) ||
               c == '[' || c == ']';
      })) {
    why = "no host";
    if (!host.empty()) why = "not a host name or address";
    return std::nullopt;
  }
  if (!port.empty()) {
    int number = 0;
    if (!all_digits(port) || port.size() > 5 ||
        std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc{} || number < 1 ||
        number > 65535) {
      why = "a port is a number from 1 to 65535";
      return std::nullopt;
    }
    url.port = number;
  }
  url.host = std::string(host);
  return url;
}

std::string to_string(const BrokerUrl& url) {
  const bool ipv6 = url.host.find(':') != std::string::npos;
  return std::string(url.tls ? "mqtts://" : "mqtt://") + (ipv6 ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port);
}

bool valid_board_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), name_char);
}

std::string default_board_name(const std::string& device) {
  std::error_code error;
  const auto real = std::filesystem::canonical(device, error);
  const auto path = error ? std::filesystem::path(device) : real;
  // The serial number sits on the USB device, two levels above the tty's interface.
  std::ifstream serial("/sys/class/tty/" + path.filename().string() + "/device/../serial");
  std::string number;
  if (serial && std::getline(serial, number) && valid_board_name(number)) return number;

  std::string text = path.lexically_relative("/dev").string();
  if (text.empty() || text.starts_with("..")) text = path.filename().string();
  std::string name;
  for (const char c : text) name += c == '/' ? '-' : name_char(c) ? c : '_';
  if (name.size() > 64) name.erase(0, name.size() - 64);
  return name.empty() ? "board" : name;
}

std::optional<unsigned long long> parse_size(std::string_view text, unsigned long long max) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  if (!all_digits(text) || text.size() > 12) return std::nullopt;
  unsigned long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > (max >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace adcmon::mqtt
