// vboard: runs a firmware image for the TM4C123GH6PM on the virtual board.
// The command line only; the machine is the library's (machine.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analog_inputs.h"
#include "checks.h"
#include "debug_target.h"
#include "elf_image.h"
#include "exit_codes.h"
#include "failure.h"
#include "input_file.h"
#include "lcov.h"
#include "machine.h"
#include "number_options.h"
#include "pin_drive.h"
#include "report.h"
#include "serial_link.h"
#include "serial_port.h"
#include "svd.h"
#include "server.h"
#include "standard_fds.h"
#include "text.h"
#include "trace.h"

namespace {

using vboard::ExitCode;

constexpr double max_seconds = vboard::max_run_seconds;
// Bytes for U0Rx: about 18 minutes of the line at 9600 baud.
constexpr std::size_t max_rx_bytes = 1024 * 1024;

// Set by the signal handler and read from several places: the blocking opens through the stop
// source, the machine through its options, the GDB server's poll, and open_failed. Nothing here
// sets it back to false, so one signal ends whichever stage is current and those after it.
std::atomic<bool> interrupted{false};

// Does no more than store a flag, since a handler may interrupt code that holds a lock or is
// allocating; the message and the cleanup happen later in normal code.
extern "C" void on_signal(int) { interrupted.store(true); }

// main calls this once the arguments, the image and the --rx file have been read. Until then
// SIGINT and SIGTERM keep the action the process started with; afterwards they just set the flag,
// so a blocking step has to look at it to end.
void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a pacing sleep wakes up
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed stdout shows as a write error instead
}

// Prints the message and hands the code back as an int, so that main can write "return fail(...)"
// in one step. Callers that need an ExitCode cast the result back.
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
         "\nVirtual time: clocks of the system clock, each instruction at its cost in the Cortex-M4 manual's\n"
         "table (loads 2, a neighbouring one 1, LDM/STM 1+N, taken branches 1+P with P 1 to 3, divisions 2 to 12\n"
         "by their operands, exception entry 12 and return 10; above 40 MHz a branch that misses the flash\n"
         "prefetch buffer waits a clock; approximate: no bus contention); a polling loop skips whole turns up\n"
         "to the next device event, and WFI/WFE sleep until it, exactly as stepping would run them (--no-skip\n"
         "steps). Runs repeat exactly.\n";
}

void print_diagnostic(const vboard::Diagnostic& d) {
  const char* kind = d.severity == vboard::Diagnostic::Severity::fault     ? "fault"
                     : d.severity == vboard::Diagnostic::Severity::warning ? "warning"
                                                                            : "notice";
  // An input the run refused is the user's error, not the firmware's fault.
  if (d.code == ExitCode::usage) {
    std::fprintf(stderr, "vboard: %s\n", d.text.c_str());
    return;
  }
  std::fprintf(stderr, "vboard: %s: %s\n", kind, d.text.c_str());
}

struct Arguments {
  std::string image;
  std::string serial = "stdout";
  std::string itm;
  std::string rx;
  bool realtime = false;
  bool no_realtime = false;
  bool no_skip = false;
  std::uint64_t lines = 0;
  double time = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> pins;
  std::vector<std::string> uarts;
  std::string trace;
  std::string vcd;
  bool report = false;
  std::uint16_t gdb_port = 0;
  bool gdb = false;
  std::string on_fault = "stop";
  std::string coverage;
  std::string svd;
  vboard::ci::Checks checks;
  // A landing place for the parser; it is copied to checks.timeout_s when the option was given,
  // which leaves that optional empty otherwise.
  double timeout = 0;
};

// The command line, parsed and checked: the image loaded, the inputs made.
struct Setup {
  Arguments args;
  std::optional<vboard::ElfImage> image;
  std::unique_ptr<vboard::AnalogInput> input;
  std::vector<vboard::PinSetting> pin_settings;
  std::vector<std::pair<unsigned, std::string>> uart_specs;
  std::vector<std::uint8_t> rx;
};

// What the run writes to, opened before it starts.
struct Outputs {
  std::unique_ptr<vboard::SerialPort> serial;
  std::unique_ptr<vboard::SerialPort> itm;  // --itm: ITM stimulus port 0's bytes
  std::vector<std::unique_ptr<vboard::SerialPort>> uart_ports;  // one per --uart, in its order
  std::unique_ptr<vboard::TraceWriter> trace;
  std::optional<vboard::coverage::Collector> coverage;
};

constexpr std::string_view itm_forms = "stdout | file:PATH";

bool is_itm_spec(const std::string& spec) { return spec == "stdout" || (spec.starts_with("file:") && spec.size() > 5); }

// ITM port 0's bytes to --itm as firmware writes them, each line sent at
// its end (every byte to a terminal). A write that fails ends the run with
// host I/O's exit code; a reader that went away takes no more, as with --serial.
void wire_itm(vboard::Machine& machine, vboard::SerialPort* port) {
  if (port == nullptr) return;
  machine.board().itm().on_port0 = [&machine, port, reported = false](std::uint8_t byte, vboard::Ticks) mutable {
    port->send(byte);
    if (byte == '\n' || port->interactive()) port->flush();
    if (!port->failure().empty() && !reported) {
      reported = true;
      machine.host_failure(port->failure());
    }
  };
}

// An output that cannot be opened; one whose open a signal cut short (a
// FIFO that had no reader yet) is a normal end, as Ctrl-C is, with its line
// saying that the output was not written.
int open_failed(const std::exception& e) {
  // The exception's text goes to stderr in both cases; the flag decides just the exit code.
  return fail(interrupted.load() ? ExitCode::ok : ExitCode::host_io, e.what());
}

// Whatever the machine's constructor throws (an image it cannot take, the
// VCD file it opens, a fault of its own), as the exit code and message.
int machine_failure(const std::string& image) {
  try {
    throw;
  } catch (const vboard::ImageError& e) {
    return fail(ExitCode::image, image + ": " + e.what());
  } catch (const vboard::CpuError& e) {
    return fail(ExitCode::image, image + ": " + e.what());
  } catch (const std::exception& e) {
    if (vboard::failure_code(e) == ExitCode::internal) return fail(ExitCode::internal, vboard::failure_text(e));
    return open_failed(e);
  }
}

// Parses and checks the command line into `setup`; an exit code when it ends
// the run there (--help, a usage error, an image that cannot be loaded).
// `reopened` tells which standard descriptors were closed.
std::optional<int> parse(int argc, char** argv, int reopened, Setup& setup) {
  CLI::App app{"Runs a TM4C123GH6PM firmware image on the virtual board: UART0's line on --serial, the analog inputs "
               "from --input, pins from --pin.",
               "vboard"};
  app.set_version_flag("--version", "vboard " ADCSTREAM_VERSION, "Print the version and exit");
  auto& args = setup.args;
  auto* image = app.add_option("image", args.image,
                               "Firmware ELF image, the linker's output (build/firmware/adcstream.elf; not a .bin or "
                               "a .hex)");
  // Required but with --svd FILE alone: a required positional is what keeps
  // a repeatable option (--scenario A B IMAGE) from taking the image as its own.
  const std::string_view first = argc > 1 ? argv[1] : "";
  const bool svd_alone = (argc == 3 && first == "--svd") || (argc == 2 && first.starts_with("--svd="));
  if (!svd_alone) image->required();
  app.add_option("--svd", args.svd,
                 "Write the registers the board models as a CMSIS-SVD file (- for stdout), for a debugger's register "
                 "view; with an image, then run it")
      ->type_name("FILE");
  app.add_option("--serial", args.serial, "Where U0Tx goes: " + std::string(vboard::serial_forms))
      ->capture_default_str();
  app.add_option("--itm", args.itm,
                 "Where the bytes firmware writes to ITM stimulus port 0 go, raw (printf over SWO): " +
                     std::string(itm_forms) + "; the other ports' writes are dropped with a notice")
      ->type_name("WHERE");
  app.add_option("--rx", args.rx, "File of bytes for U0Rx, one per frame time from 10 ms of virtual time");
  auto* realtime = app.add_flag("--realtime", args.realtime,
                                "Pace virtual time to the wall clock (default when the serial output is a pty or a "
                                "terminal)");
  app.add_flag("--no-realtime", args.no_realtime, "Run as fast as possible")->excludes(realtime);
  app.add_flag("--no-skip", args.no_skip,
               "Take no shortcut: step every polling loop and spin, every block the long way (the same output at the "
               "same times, slower; for checking the board)");
  posix::add_whole_option(app, "--lines", args.lines, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max(),
                          "Stop after N complete lines (N CR bytes)");
  posix::add_real_option(app, "--time", args.time, 0.0, max_seconds, "Stop after SECONDS of virtual time")
      ->type_name("SECONDS");
  app.add_option("--uart", args.uarts,
                 "Another UART's line (a pty's typed bytes enter its receiver), repeatable: " +
                     std::string(vboard::uart_forms))
      ->expected(1)
      ->take_all()
      ->type_name("N=WHERE");
  app.add_option("--input", args.inputs,
                 "An analog input, repeatable: " + std::string(vboard::channel_forms) + "; SOURCE " +
                     std::string(vboard::input_forms) + ". AIN0-AIN11 are PE3 PE2 PE1 PE0 PD3 PD2 PD1 PD0 PE5 PE4 "
                     "PB4 PB5. AIN0 is " + std::string(vboard::default_input) + " unless given; other channels are open (0)")
      ->expected(1)
      ->take_all()
      ->type_name("[AINn=]SOURCE");
  app.add_option("--pin", args.pins,
                 "Drive a pin from a virtual time on, repeatable: " + vboard::pin_forms() +
                     ". SW1 (PF4) and SW2 (PF0) switch to ground: 0 presses, 1 releases (high only with the pull-up)")
      ->expected(1)
      ->take_all()
      ->type_name("NAME=LEVEL[@SECONDS]");
  app.add_option("--trace", args.trace, "Write one line per peripheral access to FILE");
  app.add_option("--vcd", args.vcd, "Write a value-change dump of every pin, U0Tx and each analog channel's count to FILE");
  app.add_flag("--report", args.report, "Print the run's figures as one JSON line on stderr at the end");
  auto* gdb = posix::add_whole_option(app, "--gdb", args.gdb_port, std::uint16_t{0}, std::uint16_t{65535},
                                      "Serve GDB on 127.0.0.1:PORT; wait for it before reset")
                  ->type_name("PORT");
  app.add_option("--on-fault", args.on_fault,
                 "stop: a fault ends the run with its diagnostic and exit code; vector: the diagnostic, then the "
                 "fault goes to the firmware's UsageFault/BusFault/MemManage handler if enabled, else HardFault")
      ->check(CLI::IsMember({"stop", "vector"}))
      ->capture_default_str();
  auto& checks = args.checks;
  auto* expect = app.add_option("--expect-text", checks.expect_text,
                                "End with 0 once TEXT has come on UART0 (escapes: " + vboard::ci::escape_forms() + ")");
  auto* fail_text = app.add_option("--fail-text", checks.fail_texts,
                                   "End with 20 if TEXT comes (repeatable; the escapes of --expect-text)");
  auto* timeout = posix::add_real_option(app, "--timeout", args.timeout, 0.0, max_seconds,
                                         "Virtual SECONDS for the checks (default 10), then 21")
                      ->type_name("SECONDS");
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
    if (e.get_exit_code() == 0) {  // --help, --version
      const auto error = posix::print_info(app, e, (reopened & posix::stdout_bit) != 0);
      return error.empty() ? 0 : fail(ExitCode::host_io, error);
    }
    return fail(ExitCode::usage, posix::usage_message(e));
  }
  args.gdb = gdb->count() > 0;
  if (args.svd == "-" && image->count() > 0 && args.serial == "stdout") {
    return fail(ExitCode::usage, "--svd -: standard output carries UART0's line: give --svd FILE or --serial file:PATH");
  }
  if (!vboard::is_serial_spec(args.serial)) {
    return fail(ExitCode::usage, "--serial " + posix::quote_prefix(args.serial) + ": expected " +
                                     std::string(vboard::serial_forms));
  }
  if ((reopened & posix::stdout_bit) != 0 && args.serial == "stdout") {
    return fail(ExitCode::host_io, "standard output is closed: give --serial file:PATH or --serial pty");
  }
  if (!args.itm.empty()) {
    if (!is_itm_spec(args.itm)) {
      return fail(ExitCode::usage, "--itm " + posix::quote_prefix(args.itm) + ": expected " + std::string(itm_forms));
    }
    if (args.itm == "stdout" && args.serial == "stdout") {
      return fail(ExitCode::usage, "--itm stdout: standard output already carries UART0's line: give --serial "
                                   "file:PATH or --serial pty, or --itm file:PATH");
    }
    if (args.itm == "stdout" && (reopened & posix::stdout_bit) != 0) {
      return fail(ExitCode::host_io, "standard output is closed: give --itm file:PATH");
    }
  }
  if (timeout->count() > 0) checks.timeout_s = args.timeout;
  checks.report = args.report;
  if (checks.active() && (args.lines > 0 || args.time > 0)) {
    return fail(ExitCode::usage, "--lines and --time do not go with the checks: use --timeout");
  }
  if (checks.active() && !args.pins.empty()) {
    return fail(ExitCode::usage, "--pin does not go with the checks: drive pins with a scenario's set-pin");
  }
  // The checks' runs carry UART0 alone: another UART's line would be silently dropped.
  if (checks.active() && !args.uarts.empty()) {
    return fail(ExitCode::usage, "--uart does not go with the checks: they watch UART0's line only");
  }
  if (!checks.active() && (checks.timeout_s || !checks.junit.empty())) {
    return fail(ExitCode::usage, "--timeout and --junit need --expect-text, --fail-text or --scenario");
  }

  if (image->count() == 0) return std::nullopt;  // --svd alone
  try {
    posix::check_readable(args.image);
    setup.image = vboard::ElfImage::load(args.image);
  } catch (const std::exception& e) {
    return fail(ExitCode::image, e.what());
  }

  try {
    setup.input = vboard::make_analog_inputs(args.inputs);
    for (const auto& pin : args.pins) setup.pin_settings.push_back(vboard::parse_pin_setting(pin));
    auto& uart_specs = setup.uart_specs;
    for (const auto& uart : args.uarts) {
      uart_specs.push_back(vboard::parse_uart_option(uart));
      for (std::size_t i = 0; i + 1 < uart_specs.size(); ++i) {
        if (uart_specs[i].first == uart_specs.back().first) {
          throw std::invalid_argument("--uart: UART" + std::to_string(uart_specs.back().first) + " given twice");
        }
      }
    }
  } catch (const std::exception& e) {
    return fail(ExitCode::usage, e.what());
  }
  if (!args.rx.empty()) {
    try {
      const auto bytes = posix::read_file(args.rx, max_rx_bytes);
      setup.rx.assign(bytes.begin(), bytes.end());
    } catch (const posix::InputError& e) {
      return fail(ExitCode::usage, std::string("--rx ") + e.what());
    }
  }
  return std::nullopt;
}

// Opens the serial ports, the trace and the coverage file into `out`; an
// exit code when one cannot be opened, or a signal came while waiting for
// a reader of one.
std::optional<int> open_outputs(const Setup& setup, Outputs& out) {
  const auto& args = setup.args;
  const posix::StopSource stop{-1, &interrupted};
  const auto waiting_for = [](const std::string& path) {
    return [path] { std::fprintf(stderr, "vboard: waiting for a reader of %s\n", path.c_str()); };
  };
  // Only a file: place can wait for a reader (a FIFO).
  const auto path_of = [](const std::string& spec) { return spec.substr(spec.find(':') + 1); };
  try {
    out.serial = vboard::open_serial_port(args.serial, stop, waiting_for(path_of(args.serial)));
    if (!out.serial) return fail(ExitCode::ok, posix::not_written("serial output " + path_of(args.serial)));
    if (!args.itm.empty()) {
      out.itm = vboard::open_serial_port(args.itm, stop, waiting_for(path_of(args.itm)), "ITM output");
      if (!out.itm) return fail(ExitCode::ok, posix::not_written("ITM output " + path_of(args.itm)));
    }
    for (const auto& [n, spec] : setup.uart_specs) {
      out.uart_ports.push_back(vboard::open_serial_port(spec, stop, waiting_for(path_of(spec))));
      if (!out.uart_ports.back()) {
        return fail(ExitCode::ok, posix::not_written("UART" + std::to_string(n) + " serial output " + path_of(spec)));
      }
    }
    if (!args.trace.empty()) out.trace = std::make_unique<vboard::TraceWriter>(args.trace, stop);
    if (!args.coverage.empty()) out.coverage.emplace(args.image, args.coverage, stop, waiting_for(args.coverage));
  } catch (const std::exception& e) {
    return open_failed(e);
  }
  if (args.serial == "pty") std::fprintf(stderr, "vboard: serial on %s\n", out.serial->describe().c_str());
  for (std::size_t i = 0; i < setup.uart_specs.size(); ++i) {
    if (setup.uart_specs[i].second == "pty") {
      std::fprintf(stderr, "vboard: UART%u serial on %s\n", setup.uart_specs[i].first,
                   out.uart_ports[i]->describe().c_str());
    }
  }
  return std::nullopt;
}

// Runs the checks, or the board (under GDB with --gdb) until its limits;
// then finishes the outputs. Returns the exit code.
int run(Setup& setup, Outputs& out) {
  const auto& args = setup.args;
  const auto& checks = args.checks;
  vboard::MachineOptions options;
  options.rx = std::move(setup.rx);
  options.serial = out.serial.get();
  options.record_serial = false;
  // Someone at a terminal, on any UART's line, sees the board at the chip's pace.
  const bool interactive = out.serial->interactive() || std::any_of(out.uart_ports.begin(), out.uart_ports.end(),
                                                                    [](const auto& port) { return port->interactive(); });
  options.realtime = args.realtime || (!args.no_realtime && !checks.active() && interactive);
  options.interrupt = &interrupted;
  options.reference = args.no_skip;
  options.on_diagnostic = print_diagnostic;
  options.on_fault = args.on_fault == "vector" ? vboard::FaultPolicy::vector : vboard::FaultPolicy::stop;
  auto& trace = out.trace;
  if (trace) options.on_access = [&trace](const vboard::AccessRecord& r) { trace->write(r); };
  if (!args.vcd.empty()) options.vcd = args.vcd;

  // The trace is written by the machine's accesses; what is left goes at the end.
  const auto flush_trace = [&trace] {
    if (trace) {
      try {
        trace->flush();
      } catch (const std::exception& e) {
        return static_cast<ExitCode>(fail(ExitCode::host_io, e.what()));
      }
    }
    return ExitCode::ok;
  };

  // What is left of the ITM's bytes; a failure the run did not already end on is reported here.
  const auto flush_itm = [&out](int code_so_far) {
    if (!out.itm) return ExitCode::ok;
    out.itm->flush();
    if (out.itm->closed()) {
      std::fprintf(stderr, "vboard: the reader of ITM output %s went away after %llu bytes\n",
                   out.itm->describe().c_str(), static_cast<unsigned long long>(out.itm->delivered()));
    }
    if (out.itm->failure().empty() || code_so_far != 0) return ExitCode::ok;
    return static_cast<ExitCode>(fail(ExitCode::host_io, out.itm->failure()));
  };

  const auto& image = *setup.image;
  if (checks.active()) {
    int code = 0;
    try {
      code = vboard::ci::run_checks(checks, args.inputs, options, [&](vboard::AnalogInput& in, vboard::MachineOptions o) {
        auto machine = std::make_unique<vboard::Machine>(image, in, std::move(o));
        wire_itm(*machine, out.itm.get());
        return machine;
      }, out.coverage ? &*out.coverage : nullptr);
    } catch (...) {
      return machine_failure(args.image);
    }
    const auto traced = flush_trace();
    const auto itm = flush_itm(code);
    return code != 0 ? code : traced != ExitCode::ok ? static_cast<int>(traced) : static_cast<int>(itm);
  }

  std::unique_ptr<vboard::Machine> machine;
  try {
    machine = std::make_unique<vboard::Machine>(image, *setup.input, std::move(options));
  } catch (...) {
    return machine_failure(args.image);
  }
  wire_itm(*machine, out.itm.get());

  auto& board = machine->board();
  const vboard::PinDriver pins(board, setup.pin_settings, [&machine](const std::string& what, vboard::Ticks when) { machine->input_refused(what, when); });
  std::vector<std::unique_ptr<vboard::SerialLink>> links;
  for (std::size_t i = 0; i < setup.uart_specs.size(); ++i) {
    links.push_back(std::make_unique<vboard::SerialLink>(
        board, setup.uart_specs[i].first, *out.uart_ports[i],
        [](const std::string& text, vboard::Ticks) { std::fprintf(stderr, "vboard: warning: %s\n", text.c_str()); },
        [&machine](const std::string& what) { machine->host_failure(what); }));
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
  auto result = machine->run(limits);
  const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The outputs outside the machine: the first failure gives the exit code.
  int exit_code = static_cast<int>(result.exit_code);
  const auto also = [&exit_code](ExitCode code) {
    if (exit_code == 0) exit_code = static_cast<int>(code);
  };
  also(flush_trace());
  also(flush_itm(exit_code));
  for (auto& link : links) {
    link->finish(machine->now());
    // One that failed during the run ended it, and said so.
    if (!link->port().failure().empty() && !link->failure_reported()) {
      also(static_cast<ExitCode>(fail(ExitCode::host_io, link->port().failure())));
    }
  }
  if (result.reason == vboard::EndReason::serial_closed) {
    std::fprintf(stderr, "vboard: the reader of %s went away after %llu bytes: the run ends here\n",
                 out.serial->describe().c_str(), static_cast<unsigned long long>(out.serial->delivered()));
  }
  if (out.coverage) {
    out.coverage->add(machine->executed_code());
    also(out.coverage->write());
  }
  // The report is an output too, and the last line on stderr.
  if (args.report && !vboard::print_report(vboard::report_json(*machine, result, host_s, out.serial->delivered()))) {
    return static_cast<int>(ExitCode::host_io);
  }
  return exit_code;
}

}  // namespace

// The SVD of a board as it comes out of reset; every failed write, and a
// failed close (the data may not have reached the disk), is host I/O's exit code.
std::optional<int> write_svd(const std::string& path) {
  // Nothing is sampled: the board is only described.
  struct Open final : vboard::AnalogInput {
    std::optional<std::uint16_t> sample(vboard::Ticks) override { return 0; }
  } open;
  const vboard::Board board(open);
  const std::string text = vboard::svd_document(board);
  const bool to_stdout = path == "-";
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "w");
  if (file == nullptr) return fail(ExitCode::host_io, "--svd " + path + ": cannot open: " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool flushed = std::fflush(file) == 0;
  const int error = errno;
  const bool closed = to_stdout || std::fclose(file) == 0;
  if (!written || !flushed || !closed) {
    return fail(ExitCode::host_io, "--svd " + (to_stdout ? std::string("standard output") : path) +
                                       ": cannot write: " + std::strerror(closed ? error : errno));
  }
  return std::nullopt;
}

int main(int argc, char** argv) {
  // Before anything is opened: a closed stdout must not become the VCD file.
  const int reopened = posix::open_standard_fds();
  if (reopened < 0) return static_cast<int>(ExitCode::host_io);
  try {
    Setup setup;
    if (const auto code = parse(argc, argv, reopened, setup)) return *code;
    if (!setup.args.svd.empty()) {
      if (const auto code = write_svd(setup.args.svd)) return *code;
      if (setup.args.image.empty()) return 0;
    }
    // From here on a signal ends the run, or a wait for a reader of an output.
    install_signal_handlers();
    Outputs outputs;
    if (const auto code = open_outputs(setup, outputs)) return *code;
    return run(setup, outputs);
  } catch (const std::exception& e) {
    // What nothing above caught: a failed output as such, anything else the board's own fault.
    return fail(vboard::failure_code(e), vboard::failure_text(e));
  }
}
