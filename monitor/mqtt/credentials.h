// The broker's user name and password, from a file (--mqtt-credentials: one
// line USER:PASSWORD) or from ADCMON_MQTT_USERNAME and ADCMON_MQTT_PASSWORD,
// never from the command line, where every user of the machine can read them.
#pragma once

#include <optional>
#include <string>

namespace adcmon::mqtt {

struct Credentials {
  std::string username;
  std::string password;  // may be empty: some brokers take a user name alone
};

// The file's if `path` is given, else the environment's, else none. Throws
// Failure(Exit::usage) naming the file or the variable that is wrong.
std::optional<Credentials> load_credentials(const std::string& path);

}  // namespace adcmon::mqtt
