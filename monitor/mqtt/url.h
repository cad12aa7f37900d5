// Where --mqtt and --from-mqtt find the broker: mqtt://HOST[:PORT] or
// mqtts://HOST[:PORT] (TLS), the port 1883 or 8883 unless given, IPv6 in
// brackets. A user name or password in the URL is refused: a command line
// is visible to every user of the machine (ps).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace adcmon::mqtt {

struct BrokerUrl {
  std::string host;  // IPv6 without its brackets
  int port = 1883;
  bool tls = false;
  bool operator==(const BrokerUrl&) const = default;
};

// nullopt with `why` set (a short reason) when `text` is not such a URL.
std::optional<BrokerUrl> parse_url(std::string_view text, std::string& why);

// mqtt://HOST:PORT, for messages.
std::string to_string(const BrokerUrl& url);

// A board's name is one topic level and part of a file name: 1 to 64 of
// A-Z a-z 0-9 . _ - (no '/', '+' or '#', which MQTT gives meanings).
bool valid_board_name(std::string_view name);

// The default board name for a device: the USB serial number udev knows for
// it (/sys/class/tty/NAME/device/../serial), or else its path under /dev
// with '/' as '-' and any other character not allowed as '_'.
std::string default_board_name(const std::string& device);

// "64M", "4096", "1G", "512K" (binary multiples): nullopt for anything else
// or above `max`.
std::optional<unsigned long long> parse_size(std::string_view text, unsigned long long max);

}  // namespace adcmon::mqtt
