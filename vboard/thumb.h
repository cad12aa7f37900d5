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
#include <functional>
#include <optional>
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

// The pipeline refill P after a taken branch, which the manual gives as 1
// to 3 clocks "depending on the alignment and width of the target
// instruction, and whether the processor manages to speculate the address
// early". Here: 1 for a target the decoder forms from PC and an immediate
// (B, B<c>, BL, CBZ, CBNZ: speculated early, so `subs; bne` turns in 3
// clocks), 2 for one from a register (BX, BLX, MOV PC; ISB's refetch too),
// 3 for one from a load (LDR PC, POP or LDM with PC, TBB, TBH: "three
// cycles for the pipeline reload" in the manual's load-store notes); one
// more, up to 3, when a known target is a 32-bit instruction that is not
// word-aligned (its two halves take two fetches).
inline constexpr std::uint8_t immediate_refill = 1;
inline constexpr std::uint8_t register_refill = 2;
inline constexpr std::uint8_t load_refill = 3;
constexpr std::uint8_t refill_to(std::uint8_t base, std::uint32_t target, std::uint16_t target_halfword) {
  const bool split = (target & 2U) != 0 && starts_32bit(target_halfword);
  return split && base < load_refill ? static_cast<std::uint8_t>(base + 1) : base;
}

// Whether a taken branch finds its target in the flash prefetch buffer
// (two 64-bit lines): the line that holds the branch's last halfword or the
// one before it. The buffer stops fetching ahead at a branch, so a short
// loop stays in it; anything else, and any target not known from the
// encoding, waits for flash.
constexpr bool in_prefetch_buffer(std::uint32_t branch_last_halfword, std::uint32_t target) {
  const std::uint32_t line = branch_last_halfword & ~7U;
  const std::uint32_t target_line = target & ~7U;
  return target_line == line || target_line + 8 == line;
}

// UDIV/SDIV: 2 to 12 clocks, ending early "depending on the operands'
// leading zeros". The manual gives no formula; here the quotient's
// significant bits q (0 when the dividend's magnitude is below the
// divisor's, or the divisor is 0), from the operands' leading zeros, at
// 3.2 bits a clock: 2 + ceil(10 q / 32). So 100 / 10 (q = 4) takes 4, a
// 32-bit quotient 12.
std::uint8_t divide_clocks(bool is_signed, std::uint32_t dividend, std::uint32_t divisor);
// What the table charges a division; the machine adds the rest when it runs.
inline constexpr std::uint8_t divide_base_clocks = 2;

struct Instruction {
  std::uint16_t offset = 0;  // from the block's start, in bytes
  std::uint8_t length = 2;
  std::uint8_t clocks = 1;       // its cost; an unconditional branch's with its refill
  std::uint8_t refill = 0;       // a branch's refill when taken (in `clocks` if unconditional)
  bool misses_prefetch = false;  // a branch whose target is not in the prefetch buffer (or not known)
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
  bool signed_divide = false;   // SDIV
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
  // Refills counted in `clocks` (its unconditional branches, ISB) whose
  // target misses the prefetch buffer: each waits for flash above 40 MHz.
  std::uint8_t prefetch_misses = 0;
  bool ends_conditional = false;  // with a conditional branch (or CBZ/CBNZ): refill only when taken
  std::uint8_t taken_refill = 0;  // that branch's refill, when taken
  bool taken_misses_prefetch = false;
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
// instruction cut off at the end counts as one instruction. `halfword_at`
// gives the code a direct branch leaves the block for (its target's width
// sets the refill); without it, or where it returns nullopt, a target
// outside `code` counts as a 16-bit instruction.
using HalfwordReader = std::function<std::optional<std::uint16_t>(std::uint32_t)>;
Block decode_block(std::uint32_t address, std::span<const std::uint8_t> code, const HalfwordReader& halfword_at = {});

// The instruction of `block` that starts at `pc`, or nullptr: how a hook,
// given only an address, finds what the decoder knows of it.
const Instruction* instruction_at(const Block& block, std::uint32_t pc);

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
