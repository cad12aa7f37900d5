// Every shortcut of the board is an equivalence: each image of the suite
// and each scenario, run with the shortcuts and in the reference mode
// (stepping, every block the long way), gives the same bytes at the same
// times, the same register accesses, pins, diagnostics and figures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analog_inputs.h"
#include "elf_image.h"
#include "machine.h"
#include "pin_drive.h"
#include "trace.h"
#include "support/vboard_run.h"

namespace vboard {
namespace {


using testing::run_vboard;
using testing::slurp;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// An access as the comparison needs it: no names (the same model gives the same ones).
struct Step {
  Ticks time;
  std::uint32_t pc;
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t size;
  bool write;
  Access::Result result;
  bool operator==(const Step&) const = default;
};

Step step_of(const AccessRecord& r) {
  return {r.time, r.pc, r.address, r.value, static_cast<std::uint8_t>(r.size), r.write, r.result};
}

std::string describe(const Step& s) {
  char text[128];
  std::snprintf(text, sizeof text, "t=%llu ps PC 0x%08x %c 0x%08x = 0x%08x (%u bytes, result %d)",
                static_cast<unsigned long long>(s.time), s.pc, s.write ? 'W' : 'R', s.address, s.value, s.size,
                static_cast<int>(s.result));
  return text;
}

struct PinEvent {
  PinId pin;
  PinLevel level;
  Ticks time;
  bool operator==(const PinEvent&) const = default;
};

// What a run shows of itself.
struct Outcome {
  RunResult result;
  Stats stats;
  std::vector<SerialByte> serial;
  std::vector<PinEvent> pins;
  std::vector<std::string> diagnostics;
};

struct ImageCase {
  std::string image;  // under the firmware tree
  std::string input;
  FaultPolicy on_fault;
  std::string name;
};

std::ostream& operator<<(std::ostream& out, const ImageCase& c) { return out << c.name; }

std::vector<ImageCase> image_cases() {
  std::vector<ImageCase> cases;
  for (const auto& name : split(EQUIVALENCE_IMAGES)) {
    for (const auto policy : {FaultPolicy::stop, FaultPolicy::vector}) {
      cases.push_back({"tests/images/" + name + ".elf", "sine:7", policy,
                       name + (policy == FaultPolicy::stop ? "_stop" : "_vector")});
    }
  }
  for (const auto& [input, name] : {std::pair{"const:1.65", "const"}, std::pair{"sine:0.5", "sine"},
                                    std::pair{"noise:7", "noise"}, std::pair{"square:3", "square"}}) {
    cases.push_back({"adcstream.elf", input, FaultPolicy::stop, std::string("adcstream_") + name});
  }
  return cases;
}

// Presses of both switches, for the images that wait on them.
const std::vector<PinSetting>& presses() {
  static const std::vector<PinSetting> settings{
      parse_pin_setting("PF4=0@0.05"), parse_pin_setting("PF4=1@0.07"), parse_pin_setting("PF0=0@0.11"),
      parse_pin_setting("PF0=1@0.13"), parse_pin_setting("PF4=0@0.2")};
  return settings;
}

constexpr double run_seconds = 0.3;

// Runs the image once. In the first run `steps` is filled; in the second it
// is what each access must match, and `mismatch` says where it did not.
Outcome run_image(const ImageCase& c, bool reference, std::vector<Step>& steps, bool compare,
                  std::optional<std::string>& mismatch, std::size_t& accesses) {
  const auto image = ElfImage::load(std::string(ADCSTREAM_FIRMWARE_DIR) + "/" + c.image);
  const auto input = make_analog_input(c.input);
  Outcome outcome;
  MachineOptions options;
  options.reference = reference;
  options.on_fault = c.on_fault;
  options.on_access = [&](const AccessRecord& r) {
    const Step s = step_of(r);
    if (!compare) {
      steps.push_back(s);
    } else if (!mismatch) {
      if (accesses >= steps.size()) {
        mismatch = "access " + std::to_string(accesses) + " only in the reference mode: " + describe(s);
      } else if (!(steps[accesses] == s)) {
        mismatch = "access " + std::to_string(accesses) + ": " + describe(steps[accesses]) +
                   " with shortcuts, " + describe(s) + " in the reference mode";
      }
    }
    ++accesses;
  };
  options.on_pin = [&](PinId pin, PinLevel level, Ticks time) { outcome.pins.push_back({pin, level, time}); };
  Machine machine(image, *input, std::move(options));
  auto& board = machine.board();
  const PinDriver driver(board, presses(),
                         [&machine](const std::string& what, Ticks when) { machine.input_refused(what, when); });
  outcome.result = machine.run(Limits{std::nullopt, ticks_from_seconds(run_seconds)});
  outcome.stats = machine.stats();
  outcome.serial = machine.serial();
  for (const auto& d : machine.diagnostics()) outcome.diagnostics.push_back(d.text);
  return outcome;
}

class ImagesBothWays : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImagesBothWays, GiveTheSameBytesTimesAndAccesses) {
  std::vector<Step> steps;
  std::optional<std::string> mismatch;
  std::size_t fast_accesses = 0, reference_accesses = 0;
  const auto fast = run_image(GetParam(), false, steps, false, mismatch, fast_accesses);
  const auto reference = run_image(GetParam(), true, steps, true, mismatch, reference_accesses);

  EXPECT_FALSE(mismatch) << *mismatch;
  EXPECT_EQ(fast_accesses, reference_accesses);
  EXPECT_EQ(fast.result.exit_code, reference.result.exit_code);
  EXPECT_EQ(fast.result.reason, reference.result.reason);
  EXPECT_EQ(fast.stats.now, reference.stats.now);
  EXPECT_EQ(fast.stats.instructions, reference.stats.instructions);
  EXPECT_EQ(fast.stats.wait_instructions, reference.stats.wait_instructions);
  EXPECT_EQ(fast.stats.exceptions, reference.stats.exceptions);
  EXPECT_EQ(fast.stats.stack_bytes, reference.stats.stack_bytes);
  EXPECT_EQ(fast.serial, reference.serial);
  EXPECT_EQ(fast.pins, reference.pins);
  EXPECT_EQ(fast.diagnostics, reference.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(Equivalence, ImagesBothWays, ::testing::ValuesIn(image_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A scenario through the executable: its verdict, its messages, its serial
// bytes and the trace of every access, with and without --no-skip.
class ScenariosBothWays : public ::testing::TestWithParam<std::string> {};

TEST_P(ScenariosBothWays, GiveTheSameVerdictBytesAndTrace) {
  const std::string scenario = std::string(ADCSTREAM_SOURCE_DIR) + "/tests/scenarios/" + GetParam() + ".yaml";
  ScratchDir fast_dir, reference_dir;
  const auto fast = run_vboard("--scenario " + scenario + " --trace " + fast_dir.file("trace.txt").string(), fast_dir);
  const auto reference = run_vboard(
      "--no-skip --scenario " + scenario + " --trace " + reference_dir.file("trace.txt").string(), reference_dir);
  EXPECT_EQ(fast.exit_code, reference.exit_code);
  EXPECT_EQ(fast.stderr_text, reference.stderr_text);
  EXPECT_EQ(fast.serial, reference.serial);
  const auto fast_trace = slurp(fast_dir.file("trace.txt"));
  const auto reference_trace = slurp(reference_dir.file("trace.txt"));
  EXPECT_FALSE(fast_trace.empty());
  EXPECT_TRUE(fast_trace == reference_trace) << "the traces differ (" << fast_trace.size() << " and "
                                             << reference_trace.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Equivalence, ScenariosBothWays, ::testing::ValuesIn(split(EQUIVALENCE_SCENARIOS)),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vboard
