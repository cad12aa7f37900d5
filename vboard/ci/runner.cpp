#include "runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analog_inputs.h"
#include "pin_drive.h"
#include "text.h"

namespace vboard::ci {

namespace {

constexpr std::size_t last_bytes = 80;

bool is_serial_step(const Action& action) {
  return std::holds_alternative<WaitSerial>(action) || std::holds_alternative<ExpectSerial>(action);
}

const char* level_text(PinLevel level) {
  switch (level) {
    case PinLevel::low: return "0";
    case PinLevel::high: return "1";
    case PinLevel::off: return "off (its digital function is disabled)";
    case PinLevel::transmit: return "U0Tx";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------

void SerialCapture::add(char byte) {
  ++total_;
  if (head_.size() < kept) {
    head_ += byte;
  } else if (tail_.size() < kept) {
    tail_ += byte;
  } else {
    tail_[tail_start_] = byte;
    tail_start_ = (tail_start_ + 1) % kept;
  }
}

std::string SerialCapture::text() const {
  std::string out = head_;
  if (total_ > 2 * kept) out += "\n[... " + std::to_string(total_ - 2 * kept) + " bytes not kept ...]\n";
  return out + tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
}

std::string SerialCapture::last(std::size_t count) const {
  // The head and the tail are one stretch until the tail's ring is full, and then it holds more than `count`.
  std::string out = tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
  if (out.size() < count) out.insert(0, head_.substr(head_.size() - std::min(head_.size(), count - out.size())));
  return out.size() > count ? out.substr(out.size() - count) : out;
}

// ---------------------------------------------------------------------------

ScenarioRun::ScenarioRun(const Scenario& scenario, std::unique_ptr<AnalogInput> initial)
    : scenario_(scenario), input_(std::move(initial)), results_(scenario.steps.size()) {
  for (const auto& text : scenario_.fail_texts) longest_fail_text_ = std::max(longest_fail_text_, text.size());
  arm(0);
}

void ScenarioRun::attach(MachineOptions& options) {
  options.on_serial = [this](const SerialByte& byte) { on_byte(byte); };
  options.on_pin = [this](PinId pin, PinLevel level, Ticks time) { on_pin(pin, level, time); };
}

void ScenarioRun::arm(std::size_t from_step) {
  armed_ = from_step;
  while (armed_ < scenario_.steps.size() && !is_serial_step(scenario_.steps[armed_].action)) ++armed_;
  seen_.clear();
}

void ScenarioRun::on_byte(const SerialByte& byte) {
  const char c = static_cast<char>(byte.value);
  capture_.add(c);
  if (c == '\r') {
    if (lines_.count++ == 0) lines_.first = byte.time;
    lines_.last = byte.time;
  }

  if (longest_fail_text_ > 0 && !failure_) {
    recent_ += c;
    if (recent_.size() > longest_fail_text_) recent_.erase(0, recent_.size() - longest_fail_text_);
    for (const auto& text : scenario_.fail_texts) {
      if (recent_.ends_with(text)) {
        failure_ = fail(ExitCode::expectation_failed, "fail text " + printable(text) + " seen at " + at_time(byte.time),
                        byte.time);
        machine_->pause();
        return;
      }
    }
  }

  // The bytes since the previous serial step, for the next one: a wait looks
  // for its text anywhere, an expect compares the first bytes.
  if (armed_ >= scenario_.steps.size()) return;
  const auto& action = scenario_.steps[armed_].action;
  const bool exact = std::holds_alternative<ExpectSerial>(action);
  const std::string& text = exact ? std::get<ExpectSerial>(action).text : std::get<WaitSerial>(action).text;
  seen_ += c;
  if (!exact && seen_.size() > text.size()) seen_.erase(0, 1);
  if (seen_.size() < text.size() || (!exact && seen_ != text)) return;
  results_[armed_] = SerialResult{seen_ == text, seen_, byte.time};
  if (armed_ == current_) machine_->pause();
  arm(armed_ + 1);
}

void ScenarioRun::on_pin(PinId pin, PinLevel level, Ticks time) {
  if (failure_) return;
  for (const auto& [held, high] : scenario_.hold.levels) {
    if (held != pin || level == PinLevel::off || level == (high ? PinLevel::high : PinLevel::low)) continue;
    failure_ = Verdict{ExitCode::expectation_failed,
                       prefix() + "hold " + pin.name() + "=" + (high ? "1" : "0") + " broken at " + at_time(time) +
                           ": " + pin.name() + " is " + level_text(level) + in_step(),
                       time};
    machine_->pause();
  }
}

// ---------------------------------------------------------------------------

std::string ScenarioRun::prefix() const {
  return scenario_.file.empty() ? std::string() : "scenario " + printable(scenario_.name, 60) + ": ";
}

std::string ScenarioRun::in_step() const {
  if (scenario_.file.empty() || current_ >= scenario_.steps.size()) return "";
  const auto& step = scenario_.steps[current_];
  return " (step " + std::to_string(current_ + 1) + ", " + std::string(step_kind(step.action)) + " at " + step.where +
         ")";
}

Verdict ScenarioRun::fail(ExitCode code, const std::string& what, Ticks time) const {
  return {code, prefix() + what + in_step(), time};
}

Verdict ScenarioRun::run(Machine& machine) {
  machine_ = &machine;
  deadline_ = scenario_.timeout;
  for (current_ = 0; current_ < scenario_.steps.size(); ++current_) {
    previous_lines_ = lines_;
    lines_ = {};
    if (auto verdict = execute(current_)) return close(*verdict);
    if (failure_) return close(*failure_);
  }
  const Ticks now = machine.now();
  if (scenario_.file.empty()) {
    const auto* wait = std::get_if<WaitSerial>(&scenario_.steps.front().action);
    const auto& result = results_.front();
    return close(wait != nullptr && result
                     ? Verdict{ExitCode::ok, "expected text " + printable(wait->text) + " seen at " + at_time(result->time),
                               result->time}
                     : Verdict{ExitCode::ok, "no fail text by " + at_time(now), now});
  }
  return close({ExitCode::ok, prefix() + "passed, " + std::to_string(scenario_.steps.size()) + " steps, at " + at_time(now),
                now});
}

Verdict ScenarioRun::close(Verdict verdict) {
  if (!machine_->ended()) machine_->end(EndReason::expectation);
  // Finishes the serial line, the dump and the notices; an output that
  // cannot be written there ends the run with a fault too.
  machine_->run({});
  // A fault that ended the run wins over what the steps made of it.
  if (machine_->ended()->reason == EndReason::fault && verdict.code == ExitCode::ok) verdict = ended(*machine_->ended());
  return verdict;
}

Verdict ScenarioRun::ended(const RunResult& result) {
  const Ticks now = machine_->now();
  if (result.reason == EndReason::fault) {
    std::string what = exit_code_name(result.exit_code).data();
    for (const auto& d : machine_->diagnostics()) {
      if (d.severity == Diagnostic::Severity::fault) what = d.text;
    }
    return fail(result.exit_code, "ended by a fault: " + what, now);
  }
  const char* why = result.reason == EndReason::input_exhausted ? "the input ran out"
                    : result.reason == EndReason::interrupted   ? "interrupted"
                    : result.reason == EndReason::serial_closed ? "the serial port closed"
                                                                : "the run ended";
  return fail(ExitCode::expectation_failed, std::string(why) + " at " + at_time(now) + " before the steps passed", now);
}

std::optional<Verdict> ScenarioRun::advance(Ticks target, const std::function<bool()>& done) {
  auto& m = *machine_;
  for (;;) {
    if (failure_) return failure_;
    if (done()) return std::nullopt;
    if (m.ended()) return ended(*m.ended());
    const Ticks stop = std::min(target, deadline_);
    if (m.now() >= stop) {
      const auto& step = scenario_.steps[current_];
      const std::string waiting =
          is_serial_step(step.action) ? "waiting for " + describe(step.action) : "in " + std::string(step_kind(step.action));
      return fail(ExitCode::timeout,
                  "timeout at " + at_time(m.now()) + " " + waiting + "; last bytes: " +
                      printable(capture_.last(last_bytes + 1), last_bytes),
                  m.now());
    }
    m.run_until(stop);
  }
}

namespace {

// A source the scenario's parse already made, handed on to the inputs.
class Opened final : public AnalogInput {
 public:
  explicit Opened(std::shared_ptr<AnalogInput> source) : source_(std::move(source)) {}
  std::optional<std::uint16_t> sample(Ticks time) override { return source_->sample(time); }
  std::optional<std::uint16_t> sample(unsigned ain, Ticks time) override { return source_->sample(ain, time); }
  bool drives(unsigned ain) const override { return source_->drives(ain); }

 private:
  std::shared_ptr<AnalogInput> source_;
};

}  // namespace

std::optional<Verdict> ScenarioRun::execute(std::size_t index) {
  const auto& action = scenario_.steps[index].action;
  auto& m = *machine_;
  if (const auto* a = std::get_if<SetInput>(&action)) {
    try {
      input_.set(a->ain, a->opened ? std::make_unique<Opened>(a->opened) : make_analog_input(a->source), m.now());
    } catch (const std::exception& e) {
      return fail(ExitCode::usage, e.what(), m.now());
    }
    return std::nullopt;
  }
  if (const auto* a = std::get_if<Delay>(&action)) {
    // Past the run's deadline in any case; saturated, so that it cannot wrap.
    const Ticks target = a->duration > never - m.now() ? never : m.now() + a->duration;
    return advance(target, [&] { return m.now() >= target; });
  }
  if (const auto* a = std::get_if<SetPin>(&action)) return pins(*a, true);
  if (const auto* a = std::get_if<ExpectPin>(&action)) return pins(*a, false);
  if (const auto* a = std::get_if<ExpectRate>(&action)) return rate(*a);
  return serial_step(index);
}

std::optional<Verdict> ScenarioRun::serial_step(std::size_t index) {
  if (auto verdict = advance(never, [&] { return results_[index].has_value(); })) return verdict;
  const auto& result = *results_[index];
  if (result.matched) return std::nullopt;
  const auto& text = std::get<ExpectSerial>(scenario_.steps[index].action).text;
  return fail(ExitCode::expectation_failed,
              "expected the next bytes " + printable(text) + ", came " + printable(result.seen) + " by " + at_time(result.time),
              result.time);
}

std::optional<Verdict> ScenarioRun::pins(const PinLevels& levels, bool drive) {
  auto& board = machine_->board();
  const Ticks now = machine_->now();
  for (const auto& [pin, high] : levels.levels) {
    if (drive) {
      if (const auto why = drive_refusal(board, pin)) return fail(ExitCode::usage, *why, now);
      gpio_of(board, pin).drive(pin.index, drive_for(pin, high), now);
      continue;
    }
    const PinLevel level = pin_level(board, pin);
    if (level == PinLevel::transmit) {
      return fail(ExitCode::usage, pin.name() + " carries U0Tx: its bytes are checked with wait-serial", now);
    }
    if (level != (high ? PinLevel::high : PinLevel::low)) {
      return fail(ExitCode::expectation_failed,
                  "expected " + pin.name() + "=" + (high ? "1" : "0") + " at " + at_time(now) + ", it is " +
                      level_text(level),
                  now);
    }
  }
  return std::nullopt;
}

std::optional<Verdict> ScenarioRun::rate(const ExpectRate& expected) {
  const Ticks now = machine_->now();
  const auto& lines = previous_lines_;
  if (lines.count < 2 || lines.last == lines.first) {
    return fail(ExitCode::expectation_failed,
                "expected " + describe(expected) + ", but " + std::to_string(lines.count) +
                    " lines ended during the previous step",
                now);
  }
  const double measured = static_cast<double>(lines.count - 1) / to_seconds(lines.last - lines.first);
  const double tolerance = expected.relative ? expected.within * expected.lines_per_s : expected.within;
  if (std::fabs(measured - expected.lines_per_s) <= tolerance) return std::nullopt;
  char got[64];
  std::snprintf(got, sizeof got, "%.3f", measured);
  return fail(ExitCode::expectation_failed,
              "expected " + describe(expected) + ", measured " + got + " lines/s over " +
                  std::to_string(lines.count) + " lines",
              now);
}

}  // namespace vboard::ci
