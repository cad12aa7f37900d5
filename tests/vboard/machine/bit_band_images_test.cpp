// The bit-band aliases on an image that uses them: the bits it sets, clears
// and reads through both with every access size, and how the target
// registers see those accesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace vboard {
namespace {

using testing::ImageRun;

constexpr std::uint32_t gpio_f_dir = 0x4002'5400;
constexpr std::uint32_t adc0_isc = 0x4003'800C;

std::vector<AccessRecord> accesses_of(const Machine& machine, std::uint32_t address, bool write) {
  std::vector<AccessRecord> found;
  for (const auto& r : machine.accesses()) {
    if (r.address == address && r.write == write) found.push_back(r);
  }
  return found;
}

class BitBandImage : public ::testing::Test {
 protected:
  BitBandImage() : run("bit_band", "const:1.65", options()) {
    result = run.machine.run(Limits{std::nullopt, ticks_from_seconds(0.1)});
  }
  static MachineOptions options() {
    MachineOptions o;
    o.record_accesses = true;
    return o;
  }
  ImageRun run;
  RunResult result;
};

TEST_F(BitBandImage, SetsClearsAndReadsBitsThroughBothAliases) {
  EXPECT_EQ(result.exit_code, ExitCode::ok);
  EXPECT_TRUE(run.machine.diagnostics().empty()) << run.machine.diagnostics().front().text;
  const char* const lines[] = {
      "2147484161",  // SRAM: bits 0, 9 and 31 set by a word, a halfword and a byte access
      "1110",        // read back with each size; bit 1 clear
      "1",           // bit 9 cleared by a byte, bit 31 by a word whose bit 0 is clear
      "13",          // code in SRAM run, a bit of it set through the alias, run again as changed
      "14",          // GPIODIR bits 1-3 set
      "4",           // GPIODATA bit 2 set
      "10",          // GPIODATA bits 2 and 1 read back
      "6",           // GPIODIR bit 3 cleared
      "110",         // UARTCTL: UARTEN, RXE, not LBE
      "1",           // a read of ADCSSFIFO2 took its one entry
      "11",          // ADCISC bits 2 and 3
      "0",           // writing 1 to bit 3 cleared both: the word written back held bit 2 too
      "1",           // the wait on UARTFR.TXFE through the alias ended
      "32",          // the wait on an SRAM bit that SysTick's handler set ended
  };
  std::string expected;
  for (const char* line : lines) expected += std::string(line) + "\n\r";
  EXPECT_EQ(run.text(), expected);
}

TEST_F(BitBandImage, TheTargetRegisterSeesOneWordAccessForEachAliasAccess) {
  // The alias writes of GPIODIR (a word, a halfword and two bytes), each
  // one write of the whole word; the plain reads stay plain.
  std::vector<std::uint32_t> written;
  for (const auto& r : accesses_of(run.machine, gpio_f_dir, true)) {
    EXPECT_EQ(r.size, 4U);
    written.push_back(r.value);
  }
  EXPECT_EQ(written, (std::vector<std::uint32_t>{0x2, 0x6, 0xE, 0x6}));
  // ADCISC: two alias reads of the word, then the bit-band write of it as
  // one write carrying both set bits.
  const auto reads = accesses_of(run.machine, adc0_isc, false);
  ASSERT_EQ(reads.size(), 2U);
  EXPECT_EQ(reads[0].value, 0xCU);
  const auto writes = accesses_of(run.machine, adc0_isc, true);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0].value, 0xCU);
  EXPECT_EQ(writes[0].register_name, "ADCISC");
  for (const auto& r : run.machine.accesses()) {
    EXPECT_FALSE(r.address >= 0x4200'0000 && r.address < 0x4400'0000) << "an alias address in the record";
  }
}

}  // namespace
}  // namespace vboard
