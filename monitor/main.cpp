// adcmon: watches the firmware's stream of readings on a serial port or the
// virtual board's pseudo-terminal.
#include <CLI/CLI.hpp>

#include <string>

#include "exit_codes.h"
#include "monitor.h"
#include "plot.h"
#include "serial_port.h"
#include "web/endpoint.h"

int main(int argc, char** argv) {
  adcmon::Options options;
  CLI::App app{
      "Shows the readings the adcstream firmware sends (one decimal line each, LF CR) from a serial port\n"
      "or a pseudo-terminal: a live status on a terminal, one value a line otherwise.",
      "adcmon"};
  app.footer(std::string("Stops after --count or --duration, or on Ctrl-C, with a summary on stderr.\n") +
             adcmon::exit_code_help);
  app.add_option("DEVICE", options.device, "Serial port or pty, e.g. /dev/ttyACM0")->required();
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
  app.add_option("--count", options.count, "Stop after N readings")->type_name("N")->check(CLI::PositiveNumber);
  app.add_option("--duration", options.duration, "Stop after SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  app.add_option("--web", options.web,
                 "Serve a live page of the readings at http://HOST:PORT/ (HOST 127.0.0.1 unless given, "
                 "0.0.0.0 for every interface; PORT 0 for any free port)")
      ->type_name("[HOST:]PORT")
      ->check([](const std::string& text) {
        return adcmon::web::parse_endpoint(text) ? std::string()
                                                 : "expected [HOST:]PORT, e.g. 8080 or 0.0.0.0:8080: " + text;
      });
  app.add_option("--vref", options.vref, "Converter full scale in volts, for the voltage at PE3")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : static_cast<int>(adcmon::Exit::usage);
  }
  return adcmon::run(options);
}
