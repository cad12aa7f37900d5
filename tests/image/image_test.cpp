// Checks of the linked firmware image itself: what the chip finds at reset,
// and what must never be in it.
#include <elf.h>
#include <gtest/gtest.h>

#include <set>

#include "elf_image.h"

namespace {

constexpr std::uint32_t sram_start = 0x2000'0000;
constexpr int vector_count = 155;

class FirmwareImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image = std::make_unique<vboard::ElfImage>(vboard::ElfImage::load(ADCSTREAM_ELF)); }
  static void TearDownTestSuite() { image.reset(); }

  static std::uint32_t vector(int index) {
    const auto word = image->read_word(static_cast<std::uint32_t>(4 * index));
    EXPECT_TRUE(word.has_value()) << "vector " << index << " is not in the image";
    return word.value_or(0);
  }

  static std::uint32_t function(const char* name) {
    const auto symbol = image->symbol(name);
    EXPECT_TRUE(symbol.has_value()) << name << " is not in the image";
    return symbol ? symbol->value : 0;
  }

  static inline std::unique_ptr<vboard::ElfImage> image;
};

const std::set<int> reserved_vectors = [] {
  std::set<int> vectors{7, 8, 9, 10, 13};
  for (const int irq : {41, 42, 52, 53, 64, 65, 66, 67, 107, 108, 114, 115}) vectors.insert(16 + irq);
  for (int irq = 72; irq <= 91; ++irq) vectors.insert(16 + irq);
  return vectors;
}();

TEST_F(FirmwareImage, VectorTableIs155WordsAtAddressZero) {
  const auto table = image->symbol("g_pfnVectors");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->value, 0u);
  EXPECT_EQ(table->size, vector_count * 4u);
  EXPECT_EQ(reserved_vectors.size(), 5u + 32u);
}

TEST_F(FirmwareImage, ResetTakesTheStackTopAndTheResetHandler) {
  EXPECT_EQ(vector(0), 0x2000'0200u) << "a 512-byte stack at the start of SRAM";
  EXPECT_EQ(vector(1), function("ResetISR"));
  EXPECT_EQ(vector(1) & 1u, 1u) << "Thumb bit";
  EXPECT_EQ(image->entry(), function("ResetISR"));
}

TEST_F(FirmwareImage, ReservedSlotsHoldZeroAndEveryOtherVectorANamedHandler) {
  EXPECT_EQ(vector(2), function("NmiSR"));
  EXPECT_EQ(vector(3), function("FaultISR"));
  const std::uint32_t default_handler = function("IntDefaultHandler");
  for (int index = 4; index < vector_count; ++index) {
    if (reserved_vectors.contains(index)) {
      EXPECT_EQ(vector(index), 0u) << "reserved vector " << index;
    } else {
      EXPECT_EQ(vector(index), default_handler) << "vector " << index;
    }
  }
}

TEST_F(FirmwareImage, EveryHandlerButResetIsAnEndlessLoop) {
  for (const char* name : {"NmiSR", "FaultISR", "IntDefaultHandler"}) {
    const auto code = image->read(function(name) & ~1u, 2);
    ASSERT_TRUE(code.has_value()) << name;
    const unsigned instruction = static_cast<unsigned>((*code)[0]) | static_cast<unsigned>((*code)[1]) << 8;
    EXPECT_EQ(instruction, 0xE7FEu) << name << " must be a branch to itself";
  }
  EXPECT_NE(function("NmiSR"), function("FaultISR")) << "each handler keeps its own name";
  EXPECT_NE(function("FaultISR"), function("IntDefaultHandler"));
}

TEST_F(FirmwareImage, HoldsNoWritableDataAndNothingInSram) {
  for (const auto& section : image->sections()) {
    if ((section.flags & SHF_ALLOC) == 0 || section.size == 0) continue;
    EXPECT_EQ(section.flags & SHF_WRITE, 0u) << section.name << " is writable";
    EXPECT_LT(section.address, sram_start) << section.name << " lies in SRAM";
  }
  for (const auto& segment : image->segments()) {
    EXPECT_EQ(segment.flags & PF_W, 0u) << "writable segment at 0x" << std::hex << segment.virtual_address;
    EXPECT_EQ(segment.bytes.size(), segment.memory_size) << "zero-filled memory needs start-up code";
  }
}

TEST_F(FirmwareImage, LinksNoDoublePrecisionRoutine) {
  for (const auto& symbol : image->symbols()) {
    EXPECT_FALSE(symbol.name.starts_with("__aeabi_d")) << symbol.name;
    EXPECT_FALSE(symbol.name.starts_with("__aeabi_ui2d")) << symbol.name;
  }
}

}  // namespace
