// What the machine needs to know about a block of Thumb-2 code that Unicorn
// does not tell it: how many instructions the block holds and what they cost
// in clocks (virtual time; the table in thumb.cpp),
// which of them are floating-point (CPACR), which ARMv7-M lacks (the
// Cortex-M4 faults them), which may move SP (the stack check), and where
// each load or store points, so that a memory callback,
// which Unicorn gives only the block's start as PC, can name the instruction
// that made the access.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vboard::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool starts_32bit(std::uint16_t halfword) { return (halfword >> 11) >= 0b11101; }

inline constexpr unsigned pc_register = 15;
inline constexpr unsigned sp_register = 13;
inline constexpr std::uint8_t no_register = 0xFF;

// Where a load or store reaches, as a function of the registers before it runs.
struct MemoryOperand {
  enum class Kind : std::uint8_t { none, load, store };
  Kind kind = Kind::none;
  std::uint8_t base = no_register;   // 15: PC-relative (literal), Align(PC + 4, 4)
  std::uint8_t index = no_register;  // register offset, shifted left by `shift`
  std::uint8_t shift = 0;
  std::uint8_t words = 1;           // bytes reached = 4 x words for multiple transfers, else `bytes`
  std::uint8_t bytes = 4;           // size of one transfer
  bool decrement_before = false;    // STMDB/PUSH/VPUSH: [base - 4 x words, base)
  // Faults unaligned whatever CCR.UNALIGN_TRP says: LDM/STM, LDRD/STRD,
  // VLDR/VSTR/VLDM/VSTM, LDREX/STREX (aligned to `bytes`).
  bool strict_alignment = false;
  std::int32_t offset = 0;          // added to base (0 for post-indexed forms)
};

inline constexpr std::uint8_t always_condition = 0xE;  // AL

// Whether an instruction with condition code `condition` runs, given the
// N, Z, C and V flags in bits 31-28 of `xpsr`.
bool condition_passed(std::uint8_t condition, std::uint32_t xpsr);

// The condition of the instruction that runs next, from the IT bits of
// `xpsr` (ITSTATE[7:4]); always_condition outside an IT block.
std::uint8_t it_condition(std::uint32_t xpsr);

// Branch penalty: the pipeline refill after a taken branch, which the core
// takes 1 to 3 clocks for; counted as 2.
inline constexpr std::uint8_t refill_clocks = 2;

struct Instruction {
  std::uint16_t offset = 0;  // from the block's start, in bytes
  std::uint8_t length = 2;
  std::uint8_t clocks = 1;       // its cost; a branch that ends the block counted as taken if unconditional
  std::uint16_t start_clock = 0;  // clocks of the instructions before it in the block
  bool floating_point = false;  // a coprocessor 10/11 encoding
  // False for an encoding that ARMv7-M lacks, which the Cortex-M4 takes as
  // UNDEFINED (a UsageFault, UNDEFINSTR): ARMv8-M's load-acquire and
  // store-release (LDA*, STL*, LDAEX*, STLEX*), TT*, SG, BXNS, BLXNS, VLLDM,
  // VLSTM and MRS/MSR of the special registers ARMv7-M has not (MSPLIM,
  // PSPLIM, the _NS aliases); ARMv7-A's LDREXD/STREXD and SETEND.
  bool armv7m = true;
  bool conditional_branch = false;  // B<c>, CBZ, CBNZ: the refill only when taken
  bool divide = false;          // UDIV/SDIV: divisor in `divisor`, dividend in `dividend`
  std::uint8_t divisor = no_register;
  std::uint8_t dividend = no_register;
  std::uint32_t encoding = 0;   // first halfword in the high half for 32-bit ones, as a disassembler shows it
  // The condition it runs under when an IT earlier in the block covers it;
  // always_condition otherwise (outside an IT block, or in one begun before the block).
  std::uint8_t condition = always_condition;
  MemoryOperand memory;
};

// A load or store that locate() names without a search: the block's only
// register-based one of its kind, and a single transfer.
struct SoleAccess {
  std::int16_t index = -1;  // into Block::instructions; -1 if there is none
  std::uint16_t offset = 0;
  std::uint16_t start_clock = 0;
};

struct Block {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  // sole_load[0] and sole_store[0] at hand, beside the fields every block reads.
  SoleAccess first_load;
  SoleAccess first_store;
  std::vector<Instruction> instructions;
  std::uint32_t instruction_count = 0;  // instructions.size(), kept for the per-block hot path
  // From each instruction index on (and one past the end), the index of the
  // one register-based load (store) left in the block, or -1 if none or
  // several: a memory callback's instruction found without a scan.
  std::vector<std::int16_t> sole_load;
  std::vector<std::int16_t> sole_store;
  int first_floating_point = -1;  // index, or -1
  int first_not_armv7m = -1;      // index of the first instruction with armv7m false, or -1
  // Index of the first strict_alignment transfer whose base is neither SP
  // (always word-aligned) nor PC (literals are), or -1: its address needs a look.
  int first_strict_transfer = -1;
  // SYSm of an MSR to BASEPRI (17) or BASEPRI_MAX (18), or 0. The engine
  // ends a block after an MSR, so there is at most one, and it is last.
  std::uint8_t basepri_write = 0;
  // Index of the first MRS of CONTROL after an FP instruction in the block, or -1.
  int control_read_after_fp = -1;
  bool may_move_sp = false;       // conservative: some instruction other than a push or pop may set SP
  std::uint32_t clocks = 0;       // of all its instructions
  std::uint8_t refills = 0;       // pipeline refills counted in `clocks` (its unconditional branches)
  bool ends_conditional = false;  // with a conditional branch (or CBZ/CBNZ): refill only when taken
  bool self_loop = false;         // its last instruction branches back to its start
  bool stores = false;            // some instruction stores
  bool divides = false;
  bool ends_with_wfe = false;
  // Where a polling loop starts whose every turn depends on nothing but the
  // one value it loads: from that instruction (the load) to the block's end,
  // only shifts and compares of that register with constants, then a
  // conditional branch back to it. -1 if the block ends in no such loop.
  int poll_start = -1;
  std::uint32_t poll_address = 0;  // of the instruction at poll_start; 0 if none
};

// Decodes the instructions of `code`, which starts at `address`. A 32-bit
// instruction cut off at the end counts as one instruction.
Block decode_block(std::uint32_t address, std::span<const std::uint8_t> code);

// The first and one-past-last byte an operand reaches, given its registers'
// values and the instruction's address (for PC-relative forms).
struct Range {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool contains(std::uint32_t address) const { return address - begin < end - begin; }
};
Range reach(const MemoryOperand& operand, std::uint32_t instruction_address, std::uint32_t base_value,
            std::uint32_t index_value);

}  // namespace vboard::thumb
