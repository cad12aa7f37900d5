// Runs one scenario against a machine: its steps in order in virtual time,
// the serial bytes and pin levels as the machine reports them, and one
// verdict with its exit code (0 passed, 20 a step or fail text, 21 timeout,
// 1 a step the board refuses, or the fault's own code).
#pragma once

#include <array>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analog_input.h"
#include "exit_codes.h"
#include "machine.h"
#include "scenario.h"

namespace vboard::ci {

// The analog inputs as --input gave them, each channel then as the last
// set-input chose it, the source's own time starting then.
class SwitchableInput final : public AnalogInput {
 public:
  explicit SwitchableInput(std::unique_ptr<AnalogInput> initial) : initial_(std::move(initial)) {}
  void set(unsigned ain, std::unique_ptr<AnalogInput> source, Ticks from) {
    set_.at(ain) = {std::move(source), from};
  }
  std::optional<std::uint16_t> sample(Ticks time) override { return sample(0, time); }
  std::optional<std::uint16_t> sample(unsigned ain, Ticks time) override {
    if (ain >= channels || set_[ain].source == nullptr) return initial_->sample(ain, time);
    const auto& chosen = set_[ain];
    return chosen.source->sample(time > chosen.origin ? time - chosen.origin : 0);
  }
  bool drives(unsigned ain) const override {
    return (ain < channels && set_[ain].source != nullptr) || initial_->drives(ain);
  }

 private:
  struct Chosen {
    std::unique_ptr<AnalogInput> source;
    Ticks origin = 0;
  };
  std::unique_ptr<AnalogInput> initial_;
  std::array<Chosen, channels> set_;
};

// The serial output for the JUnit file, bounded: the first and the last 32 KiB.
class SerialCapture {
 public:
  static constexpr std::size_t kept = 32 * 1024;
  void add(char byte);
  std::string text() const;
  std::string last(std::size_t count) const;  // of the last bytes

 private:
  std::string head_;
  std::string tail_;  // a ring once full
  std::size_t tail_start_ = 0;
  std::uint64_t total_ = 0;
};

struct Verdict {
  ExitCode code = ExitCode::ok;
  std::string message;  // one line, for stderr and the JUnit failure
  Ticks time = 0;       // of the decisive moment
};

class ScenarioRun {
 public:
  // `initial` is AIN0 until a set-input step (the command line's --input).
  ScenarioRun(const Scenario& scenario, std::unique_ptr<AnalogInput> initial);
  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  // The machine's analog input and listeners: give both to the machine built for run().
  AnalogInput& input() { return input_; }
  void attach(MachineOptions& options);

  // Runs the steps; the machine is ended (and its outputs finished) afterwards.
  Verdict run(Machine& machine);

  const SerialCapture& serial() const { return capture_; }

 private:
  struct SerialResult {
    bool matched = false;
    std::string seen;  // what came, for an expect-serial
    Ticks time = 0;
  };
  struct Lines {
    std::uint64_t count = 0;
    Ticks first = 0;
    Ticks last = 0;
  };

  void arm(std::size_t from_step);
  void on_byte(const SerialByte& byte);
  void on_pin(PinId pin, PinLevel level, Ticks time);
  std::optional<Verdict> execute(std::size_t index);
  std::optional<Verdict> advance(Ticks target, const std::function<bool()>& done);
  std::optional<Verdict> pins(const PinLevels& levels, bool drive);
  std::optional<Verdict> rate(const ExpectRate& expected);
  std::optional<Verdict> serial_step(std::size_t index);
  Verdict ended(const RunResult& result);
  Verdict close(Verdict verdict);
  std::string prefix() const;
  std::string in_step() const;
  Verdict fail(ExitCode code, const std::string& what, Ticks time) const;

  const Scenario& scenario_;
  SwitchableInput input_;
  Machine* machine_ = nullptr;
  std::size_t current_ = 0;
  Ticks deadline_ = 0;

  // The serial step whose text the bytes go to now, and what it has seen.
  std::size_t armed_ = 0;
  std::string seen_;
  std::vector<std::optional<SerialResult>> results_;  // by step

  std::size_t longest_fail_text_ = 0;
  std::string recent_;  // the last bytes, as long as the longest fail text
  SerialCapture capture_;
  Lines lines_;          // during the step that runs now
  Lines previous_lines_;  // during the one before
  std::optional<Verdict> failure_;  // a fail text or a broken hold, as it happened
};

}  // namespace vboard::ci
