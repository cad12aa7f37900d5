// adcmon: watches the firmware's stream of readings on a serial port or the
// virtual board's pseudo-terminal.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "exit_codes.h"
#include "monitor.h"
#include "mqtt/connection.h"
#include "mqtt/spool.h"
#include "mqtt/url.h"
#include "number_options.h"
#include "plot.h"
#include "serial_port.h"
#include "standard_fds.h"
#include "web/endpoint.h"

int main(int argc, char** argv) {
  adcmon::Options options;
  // Before anything is opened: a closed stdout must not become the port or the CSV.
  const int reopened = posix::open_standard_fds();
  if (reopened < 0) return static_cast<int>(adcmon::Exit::output_error);
  options.stdout_closed = (reopened & posix::stdout_bit) != 0;
  CLI::App app{
      "Shows the readings the adcstream firmware sends (one decimal line each, LF CR) from a serial port\n"
      "or a pseudo-terminal: a live status on a terminal, one value a line otherwise.",
      "adcmon"};
  app.set_version_flag("--version", "adcmon " ADCSTREAM_VERSION, "Print the version and exit");
  app.footer(std::string("Stops after --count or --duration, or on Ctrl-C, with a summary on stderr.\n") +
             adcmon::exit_code_help);
  auto* device = app.add_option("DEVICE", options.device, "Serial port or pty, e.g. /dev/ttyACM0");
  app.add_option("--baud", options.baud, "Line speed, 8N1: a standard rate, 50 to 4000000")
      ->type_name("RATE")
      ->check([](const std::string& text) {
        for (const unsigned rate : adcmon::standard_baud_rates()) {
          if (text == std::to_string(rate)) return std::string();
        }
        return "not a standard baud rate: " + text;
      })
      ->capture_default_str();
  app.add_flag("--reconnect", options.reconnect, "Wait for a device that went away and go on");
  auto* raw = app.add_flag("--raw", options.raw, "One value a line on stdout (the default when stdout is not a terminal)");
  app.add_flag("-q,--quiet", options.quiet, "Nothing on stdout")->excludes(raw);
  app.add_option("--csv", options.csv, "Write time,seq,value,volts rows to FILE")->type_name("FILE");
  app.add_option("--plot", options.plot, "Draw the signal to FILE (.png or .svg) at the end")
      ->type_name("FILE")
      ->check([](const std::string& path) {
        return adcmon::plot_format(path) ? std::string() : "a plot is a .png or .svg file: " + path;
      });
  posix::add_whole_option(app, "--count", options.count, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max(),
                          "Stop after N readings");
  // 31 years: a deadline the clock can hold.
  posix::add_real_option(app, "--duration", options.duration, 0.0, 1e9, "Stop after SECONDS")->type_name("SECONDS");
  app.add_option_function<std::string>(
         "--web",
         [&options](const std::string& text) {
           // The port in the number options' words; the rest as a whole.
           if (const auto parts = adcmon::web::split_endpoint(text)) {
             posix::parse_whole("--web's port", std::string(parts->port), 0u, 65535u);
           }
           options.web = adcmon::web::parse_endpoint(text);
           if (!options.web) {
             throw CLI::ValidationError("--web must be [HOST:]PORT, e.g. 8080 or 0.0.0.0:8080, not " +
                                        posix::quote_prefix(text));
           }
         },
         "Serve a live page of the readings at http://HOST:PORT/ (HOST 127.0.0.1 unless given, "
         "0.0.0.0 for every interface; PORT 0 for any free port)")
      ->type_name("[HOST:]PORT");
  const auto broker = [](const char* option, std::optional<adcmon::mqtt::BrokerUrl>& to) {
    return [option, &to](const std::string& text) {
      std::string why;
      to = adcmon::mqtt::parse_url(text, why);
      if (!to) throw CLI::ValidationError(std::string(option) + ": " + why + ", not " + posix::quote_prefix(text));
    };
  };
  auto* mqtt = app.add_option_function<std::string>("--mqtt", broker("--mqtt", options.mqtt),
                                                    "Publish the readings to the MQTT broker at URL, under "
                                                    "adcstream/NAME/ (mqtts:// for TLS)")
                   ->type_name("URL");
  auto* from_mqtt =
      app.add_option_function<std::string>("--from-mqtt", broker("--from-mqtt", options.from_mqtt),
                                           "Read board --name's readings from the broker at URL instead of a port")
          ->type_name("URL")
          ->excludes(device)
          ->excludes(mqtt);
  auto* name = app.add_option_function<std::string>(
                      "--name",
                      [&options](const std::string& text) {
                        if (!adcmon::mqtt::valid_board_name(text)) {
                          throw CLI::ValidationError("--name must be 1 to 64 of A-Z a-z 0-9 . _ -, not " +
                                                     posix::quote_prefix(text));
                        }
                        options.name = text;
                      },
                      "The board's name in the topics and /metrics (default: the device's serial number, "
                      "or its name)")
                  ->type_name("NAME");
  from_mqtt->needs(name);
  auto* ca = app.add_option("--mqtt-ca", options.mqtt_ca,
                            "CA certificate (PEM) that signed the broker's, for mqtts:// (default: the system's)")
                 ->type_name("FILE");
  app.add_option("--mqtt-credentials", options.mqtt_credentials,
                 "Read USER:PASSWORD for the broker from FILE (else ADCMON_MQTT_USERNAME and ADCMON_MQTT_PASSWORD)")
      ->type_name("FILE");
  auto* spool = app.add_option("--mqtt-spool", options.mqtt_spool,
                               "Keep readings for the broker in FILE (default ~/.local/state/adcmon/NAME.spool); "
                               "what a run could not send, the next sends")
                    ->type_name("FILE");
  auto* spool_size = app.add_option_function<std::string>(
                            "--mqtt-spool-size",
                            [&options](const std::string& text) {
                              const auto size = adcmon::mqtt::parse_size(text, 1ull << 40);
                              if (!size || *size < adcmon::mqtt::Spool::min_bytes) {
                                throw CLI::ValidationError("--mqtt-spool-size must be 4K to 1024G (a number of "
                                                           "bytes, or with K, M or G), not " +
                                                           posix::quote_prefix(text));
                              }
                              options.mqtt_spool_size = *size;
                            },
                            "The spool's size: readings beyond it are lost while the broker is away (32 bytes "
                            "each)")
                        ->type_name("SIZE")
                        ->default_str("64M");
  auto* batch = posix::add_whole_option(app, "--mqtt-batch", options.mqtt_batch, std::size_t{1}, std::size_t{1000},
                                        "Readings a message at most")
                    ->default_str("100");
  auto* interval = posix::add_whole_option(app, "--mqtt-interval", options.mqtt_interval_ms, 1u, 60'000u,
                                           "Milliseconds a reading waits at most for its message")
                       ->type_name("MS")
                       ->default_str("500");
  for (auto* option : {spool, spool_size, batch, interval}) option->needs(mqtt);
  posix::add_real_option(app, "--vref", options.vref, 0.0, 1000.0,
                         "Converter full scale in volts, for the voltage at PE3")
      ->type_name("VOLTS")
      ->default_str("3.3");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help, --version
      const auto failure = posix::print_info(app, error, options.stdout_closed);
      if (failure.empty()) return 0;
      std::fprintf(stderr, "adcmon: %s\n", failure.c_str());
      return static_cast<int>(adcmon::Exit::output_error);
    }
    std::fprintf(stderr, "adcmon: %s\n", posix::usage_message(error).c_str());
    return static_cast<int>(adcmon::Exit::usage);
  }
  const auto usage = [](const char* text) {
    std::fprintf(stderr, "adcmon: %s\n", text);
    return static_cast<int>(adcmon::Exit::usage);
  };
  if (options.device.empty() && !options.from_mqtt) return usage("DEVICE is required (or --from-mqtt URL)");
  const auto* url = options.mqtt ? &*options.mqtt : options.from_mqtt ? &*options.from_mqtt : nullptr;
  if (ca->count() > 0 && (url == nullptr || !url->tls)) return usage("--mqtt-ca is for an mqtts:// broker");
  if (options.from_mqtt) {
    for (const char* only_port : {"--csv", "--plot", "--reconnect", "--baud", "--raw"}) {
      if (app.count(only_port) > 0) {
        std::fprintf(stderr, "adcmon: %s is for a port, not --from-mqtt\n", only_port);
        return static_cast<int>(adcmon::Exit::usage);
      }
    }
  }
  const int code = adcmon::run(options);
  if (adcmon::mqtt::Connection::connects_running()) {
    // A connect left behind at the stop, still waiting on the resolver: it
    // must not wake into the exit handlers of the libraries it is inside
    // (OpenSSL's), so none run. Every output is closed and checked by now
    // but stdio's buffers.
    const bool flushed = std::fflush(nullptr) == 0;
    std::_Exit(flushed || code != 0 ? code : static_cast<int>(adcmon::Exit::output_error));
  }
  return code;
}
