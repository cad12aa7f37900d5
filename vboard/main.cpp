// vboard: runs a firmware image for the TM4C123GH6PM on the virtual board.
// The command line only; the machine is the library's (machine.h).
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "analog_inputs.h"
#include "checks.h"
#include "debug_target.h"
#include "elf_image.h"
#include "exit_codes.h"
#include "lcov.h"
#include "machine.h"
#include "report.h"
#include "serial_port.h"
#include "server.h"
#include "trace.h"

namespace {

using vboard::ExitCode;

std::atomic<bool> interrupted{false};

extern "C" void on_signal(int) { interrupted.store(true); }

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a pacing sleep wakes up
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error instead
}

int fail(ExitCode code, const std::string& message) {
  std::fprintf(stderr, "vboard: %s\n", message.c_str());
  return static_cast<int>(code);
}

std::string exit_code_table() {
  std::string text = "Exit codes:\n";
  for (const auto& info : vboard::exit_codes) {
    char line[160];
    const auto code = static_cast<int>(info.code);
    const std::string kind = code >= 10 ? std::string(info.name) + ": " : "";
    std::snprintf(line, sizeof line, "  %2d  %s%s\n", code, kind.c_str(), std::string(info.meaning).c_str());
    text += line;
  }
  return text +
         "\nVirtual time: the 16 MHz system clock, one clock per instruction executed (approximate: on the\n"
         "chip loads take 2, branches 1-3); polling loops skip to the next device event. Runs repeat exactly.\n";
}

void print_diagnostic(const vboard::Diagnostic& d) {
  const char* kind = d.severity == vboard::Diagnostic::Severity::fault     ? "fault"
                     : d.severity == vboard::Diagnostic::Severity::warning ? "warning"
                                                                            : "notice";
  std::fprintf(stderr, "vboard: %s: %s\n", kind, d.text.c_str());
}

struct Arguments {
  std::string image;
  std::string serial = "stdout";
  std::string rx;
  bool realtime = false;
  bool no_realtime = false;
  std::uint64_t lines = 0;
  double time = 0;
  std::string input{vboard::default_input};
  std::string trace;
  std::string vcd;
  bool report = false;
  std::uint16_t gdb_port = 0;
  bool gdb = false;
  std::string coverage;
  vboard::ci::Checks checks;
  double timeout = 0;
};

// Whatever the machine's constructor throws, as the exit code and message.
int machine_failure(const std::string& image) {
  try {
    throw;
  } catch (const vboard::ImageError& e) {
    return fail(ExitCode::image, image + ": " + e.what());
  } catch (const vboard::CpuError& e) {
    return fail(ExitCode::image, image + ": " + e.what());
  } catch (const std::exception& e) {
    return fail(ExitCode::host_io, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a TM4C123GH6PM firmware image on the virtual board: UART0's line on --serial, AIN0 from --input."};
  Arguments args;
  app.add_option("image", args.image, "Firmware ELF image (build/firmware/adcstream.elf)")->required();
  app.add_option("--serial", args.serial, "Where U0Tx goes: " + std::string(vboard::serial_forms))
      ->capture_default_str();
  app.add_option("--rx", args.rx, "File of bytes for U0Rx, one per frame time from 10 ms of virtual time");
  auto* realtime = app.add_flag("--realtime", args.realtime,
                                "Pace virtual time to the wall clock (default when the serial output is a pty or a "
                                "terminal)");
  app.add_flag("--no-realtime", args.no_realtime, "Run as fast as possible")->excludes(realtime);
  app.add_option("--lines", args.lines, "Stop after N complete lines (N CR bytes)")->check(CLI::PositiveNumber);
  app.add_option("--time", args.time, "Stop after SECONDS of virtual time")->check(CLI::PositiveNumber);
  app.add_option("--input", args.input, "AIN0: " + std::string(vboard::input_forms))->capture_default_str();
  app.add_option("--trace", args.trace, "Write one line per peripheral access to FILE");
  app.add_option("--vcd", args.vcd, "Write a value-change dump of every pin, U0Tx and AIN0's count to FILE");
  app.add_flag("--report", args.report, "Print the run's figures as one JSON line on stderr at the end");
  auto* gdb = app.add_option("--gdb", args.gdb_port, "Serve GDB on 127.0.0.1:PORT; wait for it before reset");
  auto& checks = args.checks;
  auto* expect = app.add_option("--expect-text", checks.expect_text,
                                "End with 0 once TEXT has come on UART0 (escapes: \\n \\r \\xNN)");
  auto* fail_text = app.add_option("--fail-text", checks.fail_texts, "End with 20 if TEXT comes (repeatable)");
  auto* timeout = app.add_option("--timeout", args.timeout, "Virtual SECONDS for the checks (default 10), then 21")
                      ->check(CLI::PositiveNumber);
  auto* scenario = app.add_option("--scenario", checks.scenarios, "Run the YAML scenario FILE (repeatable), each from reset")
                       ->excludes(expect);
  app.add_option("--junit", checks.junit, "Write the checks' results as JUnit XML to FILE");
  app.add_option("--coverage", args.coverage, "Write the firmware's line coverage as an lcov tracefile to FILE");
  for (auto* check : {expect, fail_text, scenario, timeout}) check->excludes(gdb);
  timeout->excludes("--time")->excludes("--lines");
  app.footer(exit_code_table());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : static_cast<int>(ExitCode::usage);
  }
  args.gdb = gdb->count() > 0;
  if (timeout->count() > 0) checks.timeout_s = args.timeout;
  checks.report = args.report;
  if (checks.active() && (args.lines > 0 || args.time > 0)) {
    return fail(ExitCode::usage, "--lines and --time do not go with the checks: use --timeout");
  }
  if (!checks.active() && (checks.timeout_s || !checks.junit.empty())) {
    return fail(ExitCode::usage, "--timeout and --junit need --expect-text, --fail-text or --scenario");
  }

  std::optional<vboard::ElfImage> image;
  try {
    image = vboard::ElfImage::load(args.image);
  } catch (const std::exception& e) {
    return fail(ExitCode::image, e.what());
  }

  std::unique_ptr<vboard::AnalogInput> input;
  vboard::MachineOptions options;
  try {
    input = vboard::make_analog_input(args.input);
    if (!args.rx.empty()) {
      std::ifstream rx(args.rx, std::ios::binary);
      if (!rx) throw std::runtime_error(args.rx + ": cannot open");
      options.rx.assign(std::istreambuf_iterator<char>(rx), std::istreambuf_iterator<char>());
    }
  } catch (const std::exception& e) {
    return fail(ExitCode::usage, e.what());
  }

  std::unique_ptr<vboard::SerialPort> serial;
  std::unique_ptr<vboard::TraceWriter> trace;
  try {
    serial = vboard::open_serial_port(args.serial);
    if (!args.trace.empty()) trace = std::make_unique<vboard::TraceWriter>(args.trace);
  } catch (const std::exception& e) {
    return fail(ExitCode::host_io, e.what());
  }
  if (args.serial == "pty") std::fprintf(stderr, "vboard: serial on %s\n", serial->describe().c_str());

  install_signal_handlers();
  options.serial = serial.get();
  options.record_serial = false;
  options.realtime = args.realtime || (!args.no_realtime && !checks.active() && serial->interactive());
  options.interrupt = &interrupted;
  options.on_diagnostic = print_diagnostic;
  if (trace) options.on_access = [&trace](const vboard::AccessRecord& r) { trace->write(r); };
  if (!args.vcd.empty()) options.vcd = args.vcd;

  std::optional<vboard::coverage::Collector> coverage;
  if (!args.coverage.empty()) coverage.emplace(args.image, args.coverage);
  if (checks.active()) {
    try {
      return vboard::ci::run_checks(checks, args.input, options, [&](vboard::AnalogInput& in, vboard::MachineOptions o) {
        return std::make_unique<vboard::Machine>(*image, in, std::move(o));
      }, coverage ? &*coverage : nullptr);
    } catch (...) {
      return machine_failure(args.image);
    }
  }

  std::unique_ptr<vboard::Machine> machine;
  try {
    machine = std::make_unique<vboard::Machine>(*image, *input, std::move(options));
  } catch (...) {
    return machine_failure(args.image);
  }

  vboard::Limits limits;
  if (args.lines > 0) limits.lines = args.lines;
  if (args.time > 0) limits.time = vboard::ticks_from_seconds(args.time);
  machine->set_limits(limits);

  const auto started = std::chrono::steady_clock::now();
  if (args.gdb) {
    try {
      vboard::DebugTarget target(*machine);
      vboard::gdb::Server server(target, args.gdb_port,
                                 [](const std::string& line) { std::fprintf(stderr, "vboard: %s\n", line.c_str()); });
      std::fprintf(stderr, "vboard: waiting for GDB on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
      // Debuggers come and go until the run is over.
      switch (server.serve([] { return interrupted.load(); })) {
        case vboard::gdb::Server::End::killed: machine->end(vboard::EndReason::debugger_kill); break;
        case vboard::gdb::Server::End::given_up: machine->end(vboard::EndReason::interrupted); break;
        case vboard::gdb::Server::End::ended: break;
      }
    } catch (const std::exception& e) {
      return fail(ExitCode::host_io, std::string("GDB server: ") + e.what());
    }
  }
  const auto result = machine->run(limits);
  const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (trace) trace->flush();
  if (args.report) std::fprintf(stderr, "%s\n", vboard::report_json(*machine, result, host_s).c_str());
  if (coverage) {
    coverage->add(machine->executed_code());
    const auto code = coverage->write();
    if (result.exit_code == ExitCode::ok) return static_cast<int>(code);
  }
  return static_cast<int>(result.exit_code);
}
