#include "checks.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "analog_inputs.h"
#include "junit.h"
#include "report.h"
#include "runner.h"
#include "scenario.h"
#include "text.h"

namespace vboard::ci {

namespace {

Scenario from_command_line(const Checks& checks) {
  Scenario scenario;
  scenario.name = "expect-text";
  for (const auto& text : checks.fail_texts) {
    scenario.fail_texts.push_back(unescape(text));
    if (scenario.fail_texts.back().empty()) throw std::invalid_argument("--fail-text: an empty text");
  }
  if (checks.expect_text) {
    const auto text = unescape(*checks.expect_text);
    if (text.empty()) throw std::invalid_argument("--expect-text: an empty text");
    scenario.steps.push_back({WaitSerial{text}, "--expect-text"});
  } else {
    scenario.name = "fail-text";
    scenario.steps.push_back({Delay{scenario.timeout}, "--fail-text"});  // to the timeout, then passed
  }
  return scenario;
}

}  // namespace

int run_checks(const Checks& checks, const std::vector<std::string>& inputs, const MachineOptions& options,
               const MachineFactory& make_machine, coverage::Collector* coverage) {
  std::vector<Scenario> scenarios;
  try {
    if (checks.scenarios.empty()) {
      scenarios.push_back(from_command_line(checks));
    } else {
      if (checks.expect_text) throw std::invalid_argument("--expect-text and --scenario exclude each other");
      for (const auto& file : checks.scenarios) scenarios.push_back(load_scenario(file));
      for (auto& scenario : scenarios) {
        for (const auto& text : checks.fail_texts) scenario.fail_texts.push_back(unescape(text));
      }
    }
    if (scenarios.size() > 1 && options.vcd) throw std::invalid_argument("--vcd takes a single scenario");
    if (checks.timeout_s) {
      if (!(*checks.timeout_s > 0)) throw std::invalid_argument("--timeout: a positive number of seconds");
      for (auto& scenario : scenarios) {
        scenario.timeout = ticks_from_seconds(*checks.timeout_s);
        if (auto* delay = std::get_if<Delay>(&scenario.steps.front().action); delay && scenario.file.empty()) {
          delay->duration = scenario.timeout;
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return static_cast<int>(ExitCode::usage);
  }

  // Created before the runs, so that a file that cannot be made is said at
  // once; a FIFO waits for its reader until Ctrl-C.
  const posix::StopSource stop{-1, options.interrupt};
  std::optional<posix::Output> junit;
  if (!checks.junit.empty()) {
    try {
      const std::string label = "JUnit file " + checks.junit;
      junit = posix::Output::create(checks.junit, label, stop, [&] {
        std::fprintf(stderr, "vboard: waiting for a reader of %s\n", checks.junit.c_str());
      });
      if (!junit) {
        std::fprintf(stderr, "vboard: %s\n", posix::not_written(label).c_str());
        return static_cast<int>(ExitCode::ok);
      }
    } catch (const posix::OutputError& e) {
      std::fprintf(stderr, "vboard: %s\n", e.what());
      return static_cast<int>(ExitCode::host_io);
    }
  }

  std::vector<TestCase> cases;
  int exit_code = 0;
  // The last run's machine (and its engine) goes only after every output is
  // written, so that nothing in its teardown can cost them. It runs no more:
  // its listeners, which point into that run's ScenarioRun, are not called.
  std::unique_ptr<Machine> last;
  for (const auto& scenario : scenarios) {
    ScenarioRun run(scenario, make_analog_inputs(inputs));
    MachineOptions machine_options = options;
    run.attach(machine_options);
    last.reset();
    last = make_machine(run.input(), std::move(machine_options));
    const auto& machine = last;
    const auto started = std::chrono::steady_clock::now();
    const Verdict verdict = run.run(*machine);
    const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::fprintf(stderr, "vboard: %s\n", verdict.message.c_str());
    if (checks.report && !print_report(report_json(*machine, RunResult{verdict.code, EndReason::expectation}, host_s))) {
      if (exit_code == 0) exit_code = static_cast<int>(ExitCode::host_io);
    }
    if (coverage != nullptr) coverage->add(machine->executed_code());
    const std::string classname = scenario.file.empty() ? "vboard" : std::filesystem::path(scenario.file).stem().string();
    cases.push_back({scenario.name, classname, to_seconds(verdict.time), verdict.code, verdict.message,
                     run.serial().text()});
    if (exit_code == 0) exit_code = static_cast<int>(verdict.code);
    if (machine->ended() && machine->ended()->reason == EndReason::interrupted) break;  // Ctrl-C: no more runs
  }

  if (junit) {
    try {
      write_junit(*junit, cases);
    } catch (const posix::OutputError& e) {
      std::fprintf(stderr, "vboard: %s\n", e.what());
      if (exit_code == 0) exit_code = static_cast<int>(ExitCode::host_io);
    }
  }
  if (coverage != nullptr) {
    const auto code = coverage->write();
    if (exit_code == 0) exit_code = static_cast<int>(code);
  }
  return exit_code;
}

}  // namespace vboard::ci
