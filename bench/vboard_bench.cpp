// The firmware on the virtual board in figures: how full it keeps the serial
// line for each number of digits, its work per line outside the waits, its
// stack and flash, and how much faster than the chip the board runs it.
// Figures only: nothing here passes or fails.
//
//   vboard_bench IMAGE [LINES]    LINES for the speed figure, 100000 by default
//
// The interrupt-heavy figure runs tests/images/irq_systick_count.elf of the
// same firmware tree (SysTick at 1 kHz waking WFI) when it has been built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analog_inputs.h"
#include "elf_image.h"
#include "machine.h"

namespace {

using namespace vboard;

struct Figures {
  std::string first_line;
  Stats stats;
  double host_seconds = 0;
};

Figures run(const ElfImage& image, std::string_view input_spec, std::uint64_t lines, bool keep_bytes) {
  const auto input = make_analog_input(input_spec);
  MachineOptions options;
  options.record_serial = keep_bytes;
  Machine machine(image, *input, std::move(options));
  const auto started = std::chrono::steady_clock::now();
  const auto result = machine.run(Limits{lines, std::nullopt});
  Figures f;
  f.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  f.stats = machine.stats();
  for (const auto& byte : machine.serial()) {
    if (byte.value == '\n') break;
    f.first_line += static_cast<char>(byte.value);
  }
  if (result.exit_code != ExitCode::ok || f.stats.lines != lines) {
    std::printf("  (%.*s: the run ended early with exit code %d)\n", static_cast<int>(input_spec.size()),
                input_spec.data(), static_cast<int>(result.exit_code));
  }
  return f;
}

std::string listed(const std::vector<double>& factors) {
  std::string text;
  for (const double f : factors) text += (text.empty() ? "" : ", ") + std::to_string(static_cast<long>(f + 0.5));
  return text;
}

// SysTick at 1 kHz on the interrupt-heavy image for `seconds` of virtual time.
void interrupt_heavy(const std::filesystem::path& path, double seconds) {
  if (!std::filesystem::exists(path)) {
    std::printf("Speed, interrupt-heavy image: %s not built (cmake --build build/firmware --target test_images)\n",
                path.c_str());
    return;
  }
  const auto image = ElfImage::load(path);
  double best = 0;
  Stats s;
  bool ended_early = false;
  std::vector<double> factors;
  for (int i = 0; i < 5; ++i) {
    const auto input = make_analog_input("const:0");
    MachineOptions options;
    options.record_serial = false;
    Machine machine(image, *input, std::move(options));
    const auto started = std::chrono::steady_clock::now();
    const auto result = machine.run(Limits{std::nullopt, ticks_from_seconds(seconds)});
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    s = machine.stats();
    ended_early = ended_early || result.exit_code != ExitCode::ok;
    factors.push_back(to_seconds(s.now) / host);
    best = std::max(best, factors.back());
  }
  std::printf("Speed, interrupt-heavy image (SysTick at 1 kHz waking WFI): %.1f virtual s, %llu exceptions, "
              "%llu lines: speed factor %.0f (best of 5: %s)%s\n",
              to_seconds(s.now), static_cast<unsigned long long>(s.exceptions),
              static_cast<unsigned long long>(s.lines), best, listed(factors).c_str(),
              ended_early ? " (a run ended early)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vboard_bench IMAGE [LINES]\n");
    return 1;
  }
  try {
    const auto image = ElfImage::load(argv[1]);
    const std::uint64_t speed_lines = argc > 2 ? std::stoull(argv[2]) : 100'000;
    constexpr std::uint64_t lines = 2000;

    std::printf("vboard_bench: %s\n", argv[1]);
    std::printf("Wire utilisation (bytes x frame time / virtual time), %llu lines each:\n",
                static_cast<unsigned long long>(lines));
    std::uint32_t stack = 0;
    struct Case {
      int digits;
      const char* input;
    };
    for (const auto& c : {Case{1, "const:0"}, Case{2, "const:0.05"}, Case{3, "const:0.5"}, Case{4, "const:3.2"}}) {
      const auto f = run(image, c.input, lines, true);
      const auto& s = f.stats;
      const double utilisation = static_cast<double>(s.bytes) * s.frame_ticks / static_cast<double>(s.now);
      const double work = static_cast<double>(s.instructions - s.wait_instructions) / static_cast<double>(s.lines);
      const std::string line = "\"" + f.first_line + "\"";
      std::printf("  %d digit%s  --input %-10s  line %-6s  %7.3f %%  %7.2f lines/s  %5.1f instructions/line outside the waits\n",
                  c.digits, c.digits == 1 ? " " : "s", c.input, line.c_str(), 100 * utilisation,
                  static_cast<double>(s.lines) / to_seconds(s.now), work);
      stack = std::max(stack, s.stack_bytes);
    }
    std::printf("  (aim: at least 99.8 %% for four digits)\n");
    std::printf("Stack high-water mark: %u bytes (aim: at most 56)\n", stack);

    std::uint64_t flash = 0;
    for (const auto& segment : image.segments()) {
      if (segment.physical_address < memory_map::flash_size) flash += segment.memory_size;
    }
    std::printf("Flash: %llu bytes (loadable segments)\n", static_cast<unsigned long long>(flash));

    // The best of five runs: on a shared machine the others lose time to it, never gain any.
    constexpr int speed_runs = 5;
    std::vector<double> factors;
    Figures best;
    for (int i = 0; i < speed_runs; ++i) {
      auto f = run(image, default_input, speed_lines, false);
      factors.push_back(to_seconds(f.stats.now) / f.host_seconds);
      if (i == 0 || f.host_seconds < best.host_seconds) best = std::move(f);
    }
    const double virtual_s = to_seconds(best.stats.now);
    std::printf("Speed, fast mode, %llu lines of --input %.*s: %.1f virtual s in %.3f host s: speed factor %.0f "
                "(best of %d: %s; aim: at least 2000, 2500)\n",
                static_cast<unsigned long long>(best.stats.lines), static_cast<int>(default_input.size()),
                default_input.data(), virtual_s, best.host_seconds, virtual_s / best.host_seconds, speed_runs,
                listed(factors).c_str());
    interrupt_heavy(std::filesystem::path(argv[1]).parent_path() / "tests/images/irq_systick_count.elf", 60);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
