// The core's place in time above 40 MHz, where flash waits: straight-line
// code and a loop whose target is still in the prefetch buffer run at full
// speed, a branch that misses the buffer waits one state; below, nothing waits.
#include <gtest/gtest.h>

#include <vector>

#include "block_timing.h"
#include "cpu.h"

namespace vboard {
namespace {

constexpr std::uint32_t flash_size = 0x4'0000;

struct Flash {
  explicit Flash(std::uint64_t hz) : timing(cpu, flash_size) {
    cpu.map_memory(0, flash_size, UC_PROT_READ | UC_PROT_EXEC);
    timing.cover(0x1000);
    timing.clocks_changed(period_of(hz), hz);
  }
  // Places `halfwords` at `address` and runs them as one block.
  const thumb::Block& run(std::uint32_t address, std::vector<std::uint16_t> halfwords) {
    std::vector<std::uint8_t> code;
    for (const auto hw : halfwords) {
      code.push_back(static_cast<std::uint8_t>(hw & 0xFF));
      code.push_back(static_cast<std::uint8_t>(hw >> 8));
    }
    cpu.write_memory(address, code);
    timing.add_taken_refill(address);
    const auto& block = timing.decoded(address, static_cast<std::uint32_t>(code.size()));
    timing.enter(block);
    return block;
  }
  Cpu cpu;
  BlockTiming timing;
};

struct Case {
  const char* what;
  std::uint64_t hz;
  unsigned turn_clocks;  // of `subs; bne` going round, or of a far loop
  bool far;              // the branch back lies three lines from its target
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class FlashWaits : public ::testing::TestWithParam<Case> {};

TEST_P(FlashWaits, OnlyForABranchThatMissesThePrefetchBuffer) {
  const auto& c = GetParam();
  Flash flash(c.hz);
  // subs r3, #1; bne back (to 0x100), either at once or after 10 NOPs (three lines on).
  std::vector<std::uint16_t> loop{0x3b01};
  if (c.far) loop.insert(loop.end(), 10, 0xbf00);
  loop.push_back(c.far ? 0xd1f3 : 0xd1fd);
  flash.run(0x100, loop);  // the first turn, entered from elsewhere
  const Ticks after_first = flash.timing.now();
  flash.run(0x100, loop);  // taken back
  EXPECT_EQ(flash.timing.now() - after_first, c.turn_clocks * period_of(c.hz));
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, FlashWaits,
    ::testing::Values(Case{"16 MHz: subs, bne, a refill of 1", 16'000'000, 3, false},
                      Case{"80 MHz: the target in the branch's line, no wait", 80'000'000, 3, false},
                      Case{"80 MHz: three lines back, a wait state", 80'000'000, 1 + 10 + 1 + 1 + 1, true},
                      Case{"40 MHz: flash keeps up, no wait", 40'000'000, 1 + 10 + 1 + 1, true}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return "case" + std::to_string(param_info.index); });

}  // namespace
}  // namespace vboard
