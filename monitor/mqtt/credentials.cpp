#include "credentials.h"

#include <cstdlib>

#include "exit_codes.h"
#include "input_file.h"

namespace adcmon::mqtt {

namespace {

// MQTT carries each as a string of at most 65535 bytes.
constexpr std::size_t max_field = 65535;

}  // namespace

std::optional<Credentials> load_credentials(const std::string& path) {
  if (!path.empty()) {
    std::string text;
    try {
      text = posix::read_file(path, 2 * max_field + 2);
    } catch (const posix::InputError& error) {
      throw Failure(Exit::usage, std::string("--mqtt-credentials: ") + error.what());
    }
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    const auto colon = text.find(':');
    if (text.find('\n') != std::string::npos || colon == std::string::npos || colon == 0) {
      throw Failure(Exit::usage, "--mqtt-credentials: " + path + " must hold one line, USER:PASSWORD");
    }
    Credentials credentials{text.substr(0, colon), text.substr(colon + 1)};
    if (credentials.username.size() > max_field || credentials.password.size() > max_field) {
      throw Failure(Exit::usage, "--mqtt-credentials: a user name or password is at most 65535 bytes");
    }
    return credentials;
  }
  const char* user = std::getenv("ADCMON_MQTT_USERNAME");
  const char* password = std::getenv("ADCMON_MQTT_PASSWORD");
  if (user == nullptr || *user == '\0') {
    if (password != nullptr) throw Failure(Exit::usage, "ADCMON_MQTT_PASSWORD is set but ADCMON_MQTT_USERNAME is not");
    return std::nullopt;
  }
  Credentials credentials{user, password != nullptr ? password : ""};
  if (credentials.username.size() > max_field || credentials.password.size() > max_field) {
    throw Failure(Exit::usage, "ADCMON_MQTT_USERNAME or ADCMON_MQTT_PASSWORD is longer than 65535 bytes");
  }
  return credentials;
}

}  // namespace adcmon::mqtt
