// The firmware on the virtual board in figures: how full it keeps the serial
// line for each number of digits, its work per line outside the waits, its
// stack and flash, and how much faster than the chip the board runs it, beside
// the bare engine's figure on the same host.
// Each figure with an aim says whether it meets it, and a closing line
// tallies them; the program still ends normally, since figures vary by host.
//
//   vboard_bench IMAGE [LINES]    LINES for the speed figure, 100000 by default
//
// The interrupt-heavy figure runs tests/images/irq_systick_count.elf of the
// same firmware tree (SysTick at 1 kHz waking WFI) when it has been built.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aims.h"
#include "analog_inputs.h"
#include "cpu.h"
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

// The host's ceiling: the same image on the bare engine, with the board's
// page size and allocator but devices that do nothing. Every status register
// reads as done, so no wait is ever skipped, and nothing keeps time or checks
// a rule. The board's factor over this one travels between hosts better than
// either factor alone.
class Ceiling {
 public:
  static constexpr std::uint32_t uartdr = 0x4000'C000;
  static constexpr std::uint32_t uartfr = 0x4000'C018;
  static constexpr std::uint32_t adcssfifo3 = 0x4003'80A8;

  // Host seconds for `lines` lines.
  static double run(const ElfImage& image, std::uint64_t lines) {
    Ceiling c(lines);
    Cpu cpu;
    cpu.map_memory(memory_map::flash_base, memory_map::flash_size, UC_PROT_READ | UC_PROT_EXEC);
    cpu.map_memory(memory_map::sram_base, memory_map::sram_size, UC_PROT_ALL);
    // The system control space only reads as set (CPACR and the like).
    cpu.map_io(memory_map::peripheral_base, memory_map::peripheral_size, read, write, &c);
    cpu.map_io(memory_map::scs_base, memory_map::scs_size, read_scs, write_scs, nullptr);
    for (const auto& segment : image.segments()) cpu.write_memory(segment.physical_address, segment.bytes);
    const auto sp = image.read_word(memory_map::flash_base);
    const auto reset = image.read_word(memory_map::flash_base + 4);
    if (!sp || !reset) throw ImageError("no vector table");
    cpu.set_reg(UC_ARM_REG_SP, *sp);
    c.cpu_ = &cpu;
    const auto started = std::chrono::steady_clock::now();
    const uc_err error = cpu.start(*reset & ~1U);
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (error != UC_ERR_OK || c.lines_ < lines) throw CpuError("the ceiling's run ended early", error);
    return host;
  }

 private:
  explicit Ceiling(std::uint64_t lines) : target_(lines) {}

  static std::uint64_t read(uc_engine*, std::uint64_t offset, unsigned, void* user) {
    auto& c = *static_cast<Ceiling*>(user);
    const std::uint64_t address = memory_map::peripheral_base + offset;
    if (address == uartfr) return 0;  // never busy
    // A slow sine over the full range, as the board's default input gives.
    if (address == adcssfifo3) return static_cast<std::uint64_t>(2047.5 + 2047.5 * std::sin(static_cast<double>(++c.conversions_) * 3e-4));
    return 0xFFFF'FFFF;  // every ready and done flag set
  }

  static void write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* user) {
    auto& c = *static_cast<Ceiling*>(user);
    if (offset + memory_map::peripheral_base == uartdr && value == '\r' && ++c.lines_ == c.target_) c.cpu_->stop();
  }
  static std::uint64_t read_scs(uc_engine*, std::uint64_t, unsigned, void*) { return 0xFFFF'FFFF; }
  static void write_scs(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

  std::uint64_t target_;
  std::uint64_t lines_ = 0;
  std::uint64_t conversions_ = 0;
  Cpu* cpu_ = nullptr;
};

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
    bench::Aims aims;
    using Direction = bench::Aims::Direction;
    std::uint32_t stack = 0;
    double four_digits = 0;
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
      if (c.digits == 4) four_digits = 100 * utilisation;
    }
    std::printf("  four digits: %s\n",
                aims.check("wire utilisation at four digits", four_digits, Direction::at_least, 99.8, 3, " %").c_str());
    std::printf("Stack high-water mark: %u bytes: %s\n", stack,
                aims.check("stack high-water mark", stack, Direction::at_most, 56, 0, " bytes").c_str());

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
    const double speed = virtual_s / best.host_seconds;
    std::printf("Speed, fast mode, %llu lines of --input %.*s: %.1f virtual s in %.3f host s: speed factor %.0f "
                "(best of %d: %s)\n",
                static_cast<unsigned long long>(best.stats.lines), static_cast<int>(default_input.size()),
                default_input.data(), virtual_s, best.host_seconds, speed, speed_runs, listed(factors).c_str());
    std::printf("  speed factor: %s; stretch: %s\n",
                aims.check("speed factor", speed, Direction::at_least, 2000, 0, "").c_str(),
                aims.check("speed factor's stretch", speed, Direction::at_least, 2500, 0, "").c_str());
    std::vector<double> ceilings;
    for (int i = 0; i < speed_runs; ++i) ceilings.push_back(virtual_s / Ceiling::run(image, best.stats.lines));
    const double ceiling = *std::max_element(ceilings.begin(), ceilings.end());
    std::printf("Ceiling on this host, the same lines on the bare engine with do-nothing devices: speed factor %.0f "
                "(best of %d: %s); the board reaches %.0f %% of it\n",
                ceiling, speed_runs, listed(ceilings).c_str(), 100 * virtual_s / best.host_seconds / ceiling);
    interrupt_heavy(std::filesystem::path(argv[1]).parent_path() / "tests/images/irq_systick_count.elf", 60);
    std::printf("%s\n", aims.summary().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
