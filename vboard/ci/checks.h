// The command line's checks on a run: --expect-text, --fail-text and
// --timeout, or --scenario files, each on a fresh board, with the JUnit file
// and the coverage of all of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analog_input.h"
#include "exit_codes.h"
#include "lcov.h"
#include "machine.h"

namespace vboard::ci {

struct Checks {
  std::vector<std::string> scenarios;  // files
  std::optional<std::string> expect_text;  // with C escapes, as typed
  std::vector<std::string> fail_texts;     // likewise
  std::optional<double> timeout_s;         // virtual; overrides a scenario's own
  std::string junit;                       // file, or empty
  bool report = false;                     // --report after each run

  bool active() const { return !scenarios.empty() || expect_text || !fail_texts.empty(); }
};

// Builds the board for one run; may throw as Machine's constructor does.
using MachineFactory = std::function<std::unique_ptr<Machine>(AnalogInput& input, MachineOptions options)>;

// Runs every check, printing one line per run on stderr. The exit code is
// that of the first run that did not pass (1 for a malformed scenario or
// check before any runs), else of the JUnit file or the coverage.
int run_checks(const Checks& checks, const std::vector<std::string>& inputs, const MachineOptions& options,
               const MachineFactory& make_machine, coverage::Collector* coverage);

}  // namespace vboard::ci
