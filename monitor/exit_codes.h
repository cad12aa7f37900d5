// adcmon's exit codes and the error that carries one up to main.
//
//   0  ok: stopped by --count, --duration, Ctrl-C/SIGTERM or a closed pipe
//   1  usage: bad command line
//   2  no such device
//   3  permission denied
//   4  not a terminal
//   5  port in use by another program
//   6  I/O error on the port (also: the device went away without --reconnect)
//   7  output file error (--csv, --plot, stdout, the MQTT spool); also a
//      Ctrl-C/SIGTERM that came while the CSV's reader was not taking rows,
//      which are then lost
//   8  the MQTT broker refused us: user name or password, not authorised, TLS
//   9  readings were lost on their way to the MQTT broker: the spool was full
#pragma once

#include <stdexcept>
#include <string>

namespace adcmon {

enum class Exit : int {
  ok = 0,
  usage = 1,
  no_device = 2,
  permission_denied = 3,
  not_a_terminal = 4,
  in_use = 5,
  io_error = 6,
  output_error = 7,
  mqtt_refused = 8,
  mqtt_lost = 9,
};

inline constexpr const char* exit_code_help =
    "Exit codes: 0 ok, 1 usage, 2 no such device, 3 permission denied, 4 not a terminal,\n"
    "5 port in use, 6 I/O error on the port, 7 output file error (or CSV rows lost at a stop),\n"
    "8 the MQTT broker refused us (credentials, TLS), 9 readings lost to MQTT (the spool was full).";

// A failure the user has to act on; what() is the message without the "adcmon: " prefix.
class Failure : public std::runtime_error {
 public:
  Failure(Exit code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Exit code() const noexcept { return code_; }

 private:
  Exit code_;
};

}  // namespace adcmon
