#include "thumb.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vboard::thumb {

namespace {

using Kind = MemoryOperand::Kind;

constexpr Kind load_if(unsigned l_bit) { return l_bit != 0 ? Kind::load : Kind::store; }
constexpr std::uint8_t reg(unsigned field) { return static_cast<std::uint8_t>(field & 0xF); }
constexpr std::uint8_t count(unsigned list) { return static_cast<std::uint8_t>(std::popcount(list)); }
constexpr std::int32_t signed_offset(unsigned add, std::uint32_t magnitude) {
  return add != 0 ? static_cast<std::int32_t>(magnitude) : -static_cast<std::int32_t>(magnitude);
}

MemoryOperand single(Kind kind, unsigned base, std::int32_t offset, unsigned bytes) {
  MemoryOperand m;
  m.kind = kind;
  m.base = reg(base);
  m.offset = offset;
  m.bytes = static_cast<std::uint8_t>(bytes);
  return m;
}

MemoryOperand multiple(Kind kind, unsigned base, unsigned words, bool decrement_before) {
  MemoryOperand m;
  m.kind = kind;
  m.base = reg(base);
  m.words = static_cast<std::uint8_t>(words);
  m.decrement_before = decrement_before;
  m.strict_alignment = true;
  return m;
}

void decode16(std::uint16_t hw, Instruction& insn) {
  const unsigned mid3 = (hw >> 3) & 7U;
  const unsigned imm5 = (hw >> 6) & 31U;
  const unsigned l_bit = (hw >> 11) & 1U;
  auto& m = insn.memory;
  if ((hw & 0xF800) == 0x4800) {  // LDR (literal)
    m = single(Kind::load, pc_register, static_cast<std::int32_t>((hw & 0xFFU) * 4), 4);
  } else if ((hw & 0xF000) == 0x5000) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    static constexpr std::uint8_t sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    const unsigned op = (hw >> 9) & 7U;
    m = single(op <= 2 ? Kind::store : Kind::load, mid3, 0, sizes[op]);
    m.index = reg((hw >> 6) & 7U);
  } else if ((hw & 0xE000) == 0x6000) {  // STR/LDR/STRB/LDRB (immediate)
    const bool byte = ((hw >> 12) & 1U) != 0;
    m = single(load_if(l_bit), mid3, static_cast<std::int32_t>(byte ? imm5 : imm5 * 4), byte ? 1 : 4);
  } else if ((hw & 0xF000) == 0x8000) {  // STRH/LDRH (immediate)
    m = single(load_if(l_bit), mid3, static_cast<std::int32_t>(imm5 * 2), 2);
  } else if ((hw & 0xF000) == 0x9000) {  // STR/LDR (SP-relative)
    m = single(load_if(l_bit), sp_register, static_cast<std::int32_t>((hw & 0xFFU) * 4), 4);
  } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
    m = multiple(Kind::store, sp_register, count(hw & 0x1FFU), true);
  } else if ((hw & 0xFE00) == 0xBC00) {  // POP
    m = multiple(Kind::load, sp_register, count(hw & 0x1FFU), false);
  } else if ((hw & 0xF000) == 0xC000) {  // STM/LDM
    m = multiple(load_if(l_bit), (hw >> 8) & 7U, count(hw & 0xFFU), false);
  }
  insn.encoding = hw;
}

// The special registers that ARMv7-M's MRS and MSR name by SYSm: the xPSR
// views 0-3 and 5-7, MSP 8, PSP 9, PRIMASK 16, BASEPRI 17, BASEPRI_MAX 18,
// FAULTMASK 19, CONTROL 20. Any other is UNPREDICTABLE there (ARMv8-M's
// MSPLIM 10, PSPLIM 11 and its Non-secure aliases from 0x88 on among them),
// and UNDEFINED here.
constexpr bool armv7m_special_register(unsigned sysm) {
  return sysm <= 3 || (sysm >= 5 && sysm <= 9) || (sysm >= 16 && sysm <= 20);
}

// Whether ARMv7-M has the encoding (see Instruction::armv7m).
bool armv7m16(std::uint16_t hw) {
  if ((hw & 0xFF07) == 0x4704) return false;  // BXNS, BLXNS: BX/BLX with bit 2 set
  if ((hw & 0xFFF7) == 0xB650) return false;  // SETEND
  return true;
}

bool armv7m32(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xFFE0) == 0xE8C0) {
    // Byte, halfword and doubleword exclusives and TBB/TBH, by op3: ARMv7-M
    // has STREXB/H (4, 5) and LDREXB/H, TBB/TBH (4, 5; 0, 1); ARMv8-M's
    // LDA/STL forms are 8-15, ARMv7-A's LDREXD/STREXD 7.
    const unsigned op3 = (hw2 >> 4) & 0xFU;
    const bool load = (hw1 & 0x10U) != 0;
    return op3 == 4 || op3 == 5 || (load && op3 <= 1);
  }
  if ((hw1 & 0xFFF0) == 0xE840 && (hw2 & 0xF000) == 0xF000) return false;  // TT*: STREX's form with Rt = PC
  if (hw1 == 0xE97F && hw2 == 0xE97F) return false;                         // SG
  // VLLDM, VLSTM: extension register loads and stores with P = 0, U = 0, W = 1.
  if ((hw1 & 0xFFA0) == 0xEC20 && (hw2 & 0x0E00) == 0x0A00) return false;
  const bool system = (hw2 & 0xD000) == 0x8000;                            // branches and miscellaneous control
  if (system && (hw1 == 0xF3EF || (hw1 & 0xFFF0) == 0xF380)) {              // MRS, MSR
    return armv7m_special_register(hw2 & 0xFFU);
  }
  return true;
}

// SP set by arithmetic or a move. PUSH and POP leave it out: a push below
// SRAM is a write there, which faults by itself, and a pop only raises SP.
bool moves_sp16(std::uint16_t hw) {
  const unsigned high_rd = ((hw >> 4) & 8U) | (hw & 7U);
  return (hw & 0xFF00) == 0xB000                                 // ADD/SUB SP, #imm
         || ((hw & 0xFD00) == 0x4400 && high_rd == sp_register);  // ADD/MOV SP, Rm
}

// Conservative: any register field naming SP, or MSR (MSP/PSP); of the loads
// and stores, only a load into SP (writeback moves SP as PUSH/POP do).
bool moves_sp32(std::uint16_t hw1, std::uint16_t hw2, const MemoryOperand& memory) {
  if (memory.kind == MemoryOperand::Kind::store) return false;
  if (memory.kind == MemoryOperand::Kind::load) {
    const bool multiple = (hw1 & 0xFE40) == 0xE800;
    return multiple ? (hw2 & (1U << sp_register)) != 0 : (hw2 >> 12) == sp_register;
  }
  return (hw1 & 0xF) == sp_register || ((hw2 >> 8) & 0xF) == sp_register || (hw2 >> 12) == sp_register ||
         (hw1 & 0xFFF0) == 0xF380;
}

void decode32(std::uint16_t hw1, std::uint16_t hw2, Instruction& insn) {
  insn.encoding = (std::uint32_t{hw1} << 16) | hw2;
  // Coprocessor space (111x 11xx) with coprocessor 10 or 11: VFP data
  // processing, VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP, VMOV, VMRS/VMSR.
  insn.floating_point = (hw1 & 0xEC00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00;

  const unsigned rn = hw1 & 0xFU;
  const unsigned p_bit = (hw1 >> 8) & 1U;
  const unsigned u_bit = (hw1 >> 7) & 1U;
  const unsigned w_bit = (hw1 >> 5) & 1U;
  const unsigned l_bit = (hw1 >> 4) & 1U;
  auto& m = insn.memory;

  if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM (IA, DB)
    const unsigned op = (hw1 >> 7) & 3U;
    if (op == 1 || op == 2) m = multiple(load_if(l_bit), rn, count(hw2), op == 2);
  } else if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
    if (p_bit == 0 && w_bit == 0) {
      if (u_bit == 0) {  // LDREX/STREX
        m = single(load_if(l_bit), rn, static_cast<std::int32_t>((hw2 & 0xFFU) * 4), 4);
        m.strict_alignment = true;
      } else if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB/TBH
        const unsigned half = (hw2 >> 4) & 1U;
        m = single(Kind::load, rn, 0, half != 0 ? 2 : 1);
        m.index = reg(hw2);
        m.shift = static_cast<std::uint8_t>(half);
      } else {  // LDREXB/H, STREXB/H
        m = single(load_if(l_bit), rn, 0, ((hw2 >> 4) & 0xFU) == 5 ? 2 : 1);
        m.strict_alignment = true;
      }
    } else {  // LDRD/STRD
      m = multiple(load_if(l_bit), rn, 2, false);
      if (p_bit != 0) m.offset = signed_offset(u_bit, (hw2 & 0xFFU) * 4);
    }
  } else if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const unsigned size = (hw1 >> 5) & 3U;
    const bool sign = ((hw1 >> 8) & 1U) != 0;
    if (size == 3 || (l_bit == 0 && sign)) return;
    const unsigned bytes = 1U << size;
    if (rn == pc_register) {
      m = single(Kind::load, rn, signed_offset(u_bit, hw2 & 0xFFFU), bytes);
    } else if (u_bit != 0) {  // imm12
      m = single(load_if(l_bit), rn, static_cast<std::int32_t>(hw2 & 0xFFFU), bytes);
    } else if (((hw2 >> 11) & 1U) != 0) {  // imm8, pre/post-indexed
      const bool pre = ((hw2 >> 10) & 1U) != 0;
      m = single(load_if(l_bit), rn, pre ? signed_offset((hw2 >> 9) & 1U, hw2 & 0xFFU) : 0, bytes);
    } else if (((hw2 >> 6) & 0x3FU) == 0) {  // register, LSL #imm2
      m = single(load_if(l_bit), rn, 0, bytes);
      m.index = reg(hw2);
      m.shift = static_cast<std::uint8_t>((hw2 >> 4) & 3U);
    }
  } else if (insn.floating_point && (hw1 & 0xFE00) == 0xEC00) {  // extension register loads and stores
    const unsigned words = (hw2 >> 8) & 1U ? 2 : 1;
    if (p_bit != 0 && w_bit == 0) {  // VLDR/VSTR
      m = multiple(load_if(l_bit), rn, words, false);
      m.offset = signed_offset(u_bit, (hw2 & 0xFFU) * 4);
    } else if (p_bit == 0 && u_bit != 0) {  // VLDM/VSTM increment after
      m = multiple(load_if(l_bit), rn, hw2 & 0xFFU, false);
    } else if (p_bit != 0 && u_bit == 0 && w_bit != 0) {  // VLDMDB/VSTMDB, VPUSH
      m = multiple(load_if(l_bit), rn, hw2 & 0xFFU, true);
    }
  }
}

// The cost table: clocks of a Cortex-M4 at zero wait states, from the
// instruction set summary of its technical reference manual (and the FPU
// chapter's table). Data processing, MUL, MLA, MLS, the 64-bit and DSP
// multiplies 1; single loads and stores 2, and 1 for one that follows
// another ("neighbouring load and store single instructions can pipeline
// their address and data phases": N + 1 for N of them, see decode_block());
// LDRD/STRD 3; LDM/STM/PUSH/POP 1 + N; B/BL/BX/BLX 1 + P when taken, 1
// when not (conditional ones, CBZ, CBNZ); loads to PC 2 + P, POP and LDM
// with PC 1 + N + P; TBB/TBH 2 + P, which the load-store notes count as two
// for the load, one for the add and the reload: 6; ISB 1 + P; UDIV/SDIV 2 to
// 12 (divide_clocks()); VADD, VSUB, VMUL, VNMUL, VABS, VNEG, VCMP, VCVT,
// VMOV, VMRS/VMSR 1, VMOV of two core registers 2; VMLA, VMLS, VNMLA,
// VNMLS, VFMA, VFMS, VFNMA, VFNMS 3; VDIV, VSQRT 14; VLDR/VSTR 2 (3 for 64
// bits), VLDM/VSTM/VPUSH/VPOP 1 + N words. P: refill_to().
struct Cost {
  std::uint8_t clocks = 1;   // without the refill
  std::uint8_t refill = 0;   // a branch's P class, when taken (ISB's refetch too)
  bool branch = false;       // may change PC
  bool conditional = false;  // only sometimes
  std::int32_t target = -1;  // a direct branch's offset from its own address, when known
  bool has_target = false;
};

std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
  const std::uint32_t m = 1U << (bits - 1);
  return static_cast<std::int32_t>((value ^ m) - m);
}

Cost direct(bool conditional, std::int32_t target) {
  return {1, immediate_refill, true, conditional, target, true};
}

Cost cost16(std::uint16_t hw, const MemoryOperand& m) {
  Cost c;
  if ((hw & 0xFE00) == 0xBC00 && (hw & 0x100) != 0) {  // POP {.., pc}
    c = {static_cast<std::uint8_t>(1 + m.words), load_refill, true};
  } else if (m.kind != MemoryOperand::Kind::none) {
    c.clocks = static_cast<std::uint8_t>(m.words > 1 || (hw & 0xF000) == 0xC000 || (hw & 0xF600) == 0xB400
                                             ? 1 + m.words
                                             : 2);
  } else if ((hw & 0xF000) == 0xD000 && (hw & 0x0E00) != 0x0E00) {  // B<c>
    c = direct(true, sign_extend(hw & 0xFFU, 8) * 2 + 4);
  } else if ((hw & 0xF800) == 0xE000) {  // B
    c = direct(false, sign_extend(hw & 0x7FFU, 11) * 2 + 4);
  } else if ((hw & 0xFF00) == 0x4700 || (hw & 0xFF87) == 0x4687) {  // BX, BLX, MOV PC, Rm
    c = {1, register_refill, true};
  } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
    const unsigned imm = ((hw >> 9) & 1U) << 6 | ((hw >> 3) & 0x1FU) << 1;
    c = direct(true, static_cast<std::int32_t>(imm) + 4);
  }
  return c;
}

// The coprocessor 10/11 data-processing ops by opc1 (hw1 bits 7, 5, 4,
// D masked out): multiply-accumulates and fused ones take 3.
bool fp_multiply_accumulate(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw2 & 0x0E10) != 0x0A00) return false;
  const unsigned op = hw1 & 0xFFB0U;
  return op == 0xEE00 || op == 0xEE10 || op == 0xEE90 || op == 0xEEA0;  // VMLA/VMLS, VNMLA/VNMLS, VFNMA/S, VFMA/S
}

Cost cost32(std::uint16_t hw1, std::uint16_t hw2, const Instruction& insn) {
  Cost c;
  const auto& m = insn.memory;
  const bool to_pc = m.kind == MemoryOperand::Kind::load &&
                     (((hw1 & 0xFE40) == 0xE800 && (hw2 & 0x8000) != 0) || (hw2 >> 12) == pc_register);
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) {  // branches and miscellaneous control
    const unsigned op = (hw2 >> 12) & 5U;
    if (op == 0 && (hw1 & 0x0380) != 0x0380) {  // B<c>.W
      const std::uint32_t s = (hw1 >> 10) & 1U, j1 = (hw2 >> 13) & 1U, j2 = (hw2 >> 11) & 1U;
      const std::uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3FU) << 12) | ((hw2 & 0x7FFU) << 1);
      c = direct(true, sign_extend(imm, 21) + 4);
    } else if (op == 1 || op == 5) {  // B.W, BL
      const std::uint32_t s = (hw1 >> 10) & 1U, j1 = (hw2 >> 13) & 1U, j2 = (hw2 >> 11) & 1U;
      const std::uint32_t i1 = ~(j1 ^ s) & 1U, i2 = ~(j2 ^ s) & 1U;
      const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFU) << 12) | ((hw2 & 0x7FFU) << 1);
      c = direct(false, sign_extend(imm, 25) + 4);
    } else if ((hw1 & 0xFFF0) == 0xF3B0 && (hw2 & 0xFFF0) == 0x8F60) {  // ISB
      c.refill = register_refill;
    }
  } else if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB/TBH
    c = {3, load_refill, true};
  } else if (to_pc) {
    c = {static_cast<std::uint8_t>(m.words > 1 ? 1 + m.words : 2), load_refill, true};
  } else if (m.kind != MemoryOperand::Kind::none) {
    c.clocks = static_cast<std::uint8_t>(m.words > 1 ? 1 + m.words : 2);
    if ((hw1 & 0xFE40) == 0xE840 && ((hw1 >> 8) & 1U) != 0) c.clocks = 3;  // LDRD/STRD
  } else if (insn.divide) {
    c.clocks = divide_base_clocks;
  } else if (insn.floating_point && fp_multiply_accumulate(hw1, hw2)) {
    c.clocks = 3;
  } else if (insn.floating_point && (hw1 & 0xFFE0) == 0xEC40) {  // VMOV of two core registers
    c.clocks = 2;
  } else if (insn.floating_point && (hw1 & 0xFFB0) == 0xEE80 && (hw2 & 0x0E50) == 0x0A00) {  // VDIV
    c.clocks = 14;
  } else if (insn.floating_point && (hw1 & 0xFFBF) == 0xEEB1 && (hw2 & 0x0ED0) == 0x0AC0) {  // VSQRT
    c.clocks = 14;
  }
  return c;
}

// A load's destination register (no_register for anything else): what a
// load or store right after it must not take its address from to pipeline.
std::uint8_t loaded_register(const Instruction& insn) {
  if (insn.memory.kind != MemoryOperand::Kind::load) return no_register;
  if (insn.length == 4) return reg(insn.encoding >> 12);
  const auto hw = static_cast<std::uint16_t>(insn.encoding);
  return (hw & 0xF800) == 0x4800 || (hw & 0xF000) == 0x9000 ? reg((hw >> 8) & 7U) : reg(hw & 7U);
}

// A 32-bit single load or store with an imm8 offset and W set: it updates its base.
bool writes_back(const Instruction& insn) {
  if (insn.length != 4) return false;
  const auto hw1 = static_cast<std::uint16_t>(insn.encoding >> 16);
  const auto hw2 = static_cast<std::uint16_t>(insn.encoding);
  return (hw1 & 0xFE80) == 0xF800 && (hw1 & 0xF) != pc_register && (hw2 & 0x0900) == 0x0900;
}

// The flags a condition reads (N 8, Z 4, C 2, V 1).
std::uint8_t flags_read(std::uint8_t condition) {
  constexpr std::array<std::uint8_t, 8> read{4, 2, 8, 1, 6, 9, 13, 0};  // EQ CS MI VS HI GE GT AL, and their negations
  return read[condition >> 1 & 7U];
}

// Whether the instructions from `first` on are a load, then functions of the
// loaded register and constants alone, then the final branch: every turn
// then goes as the value it loads says. So the load's address registers must
// survive the turn, and the branch may test only flags the turn set itself.
bool pure_poll(const Block& block, std::size_t first, std::span<const std::uint8_t> code) {
  const auto& insns = block.instructions;
  if (insns.size() < first + 3) return false;
  const auto& load_insn = insns[first];
  if (load_insn.memory.kind != MemoryOperand::Kind::load || load_insn.memory.words != 1) return false;
  const auto load = static_cast<std::uint16_t>(code[load_insn.offset] | code[load_insn.offset + 1U] << 8);
  unsigned loaded = no_register;
  if (load_insn.length == 2) {
    if ((load & 0xE000) == 0x6000 || (load & 0xF000) == 0x8000 || (load & 0xF000) == 0x5000) loaded = load & 7U;
  } else {
    loaded = load_insn.encoding >> 12 & 0xFU;
  }
  if (loaded == no_register) return false;
  std::uint32_t written = 1U << loaded;
  std::uint8_t flags_set = 0;
  for (std::size_t i = first + 1; i + 1 < insns.size(); ++i) {
    const auto& insn = insns[i];
    if (insn.length != 2 || insn.memory.kind != MemoryOperand::Kind::none) return false;
    if (insn.condition != always_condition) return false;
    const auto hw = static_cast<std::uint16_t>(insn.encoding);
    const bool shift = (hw & 0xE000) == 0x0000 && (hw & 0x1800) != 0x1800 && ((hw >> 3) & 7U) == loaded;
    const bool compare = (hw & 0xF800) == 0x2800 && ((hw >> 8) & 7U) == loaded;  // CMP Rn, #imm8
    // Each step must keep working on the loaded value: a shift into another register hands it on.
    if (shift) {
      loaded = hw & 7U;
      written |= 1U << loaded;
      // LSL #0 is MOVS, which leaves C as it was.
      const bool moves = (hw & 0xF800) == 0x0000 && ((hw >> 6) & 0x1FU) == 0;
      flags_set |= moves ? 0xC : 0xE;
    } else if (compare) {
      flags_set = 0xF;
    } else {
      return false;
    }
  }
  const auto& m = load_insn.memory;
  const auto address_register = [&](std::uint8_t r) { return r != no_register && r != pc_register && (written >> r & 1U) != 0; };
  if (address_register(m.base) || address_register(m.index)) return false;
  const auto& branch = insns.back();
  std::uint8_t condition = always_condition;  // CBZ/CBNZ test a register, not the flags
  if (branch.length == 2 && (branch.encoding & 0xF000) == 0xD000) {
    condition = static_cast<std::uint8_t>(branch.encoding >> 8 & 0xFU);
  } else if (branch.length == 4 && (branch.encoding >> 16 & 0xF800) == 0xF000 && (branch.encoding & 0xD000) == 0x8000) {
    condition = static_cast<std::uint8_t>(branch.encoding >> 22 & 0xFU);
  } else if (branch.length != 2 || (branch.encoding & 0xF500) != 0xB100) {
    return false;
  }
  return (flags_read(condition) & ~flags_set) == 0;
}

}  // namespace

bool condition_passed(std::uint8_t condition, std::uint32_t xpsr) {
  const bool n = (xpsr >> 31 & 1U) != 0;
  const bool z = (xpsr >> 30 & 1U) != 0;
  const bool c = (xpsr >> 29 & 1U) != 0;
  const bool v = (xpsr >> 28 & 1U) != 0;
  bool passed = true;
  switch (condition >> 1) {
    case 0: passed = z; break;            // EQ / NE
    case 1: passed = c; break;            // CS / CC
    case 2: passed = n; break;            // MI / PL
    case 3: passed = v; break;            // VS / VC
    case 4: passed = c && !z; break;      // HI / LS
    case 5: passed = n == v; break;       // GE / LT
    case 6: passed = n == v && !z; break; // GT / LE
    default: return true;                 // AL
  }
  return (condition & 1U) != 0 ? !passed : passed;
}

std::uint8_t it_condition(std::uint32_t xpsr) {
  const std::uint32_t it = (xpsr >> 25 & 0x3U) | (xpsr >> 8 & 0xFCU);  // IT[1:0] in 26:25, IT[7:2] in 15:10
  return (it & 0xFU) == 0 ? always_condition : static_cast<std::uint8_t>(it >> 4);
}

std::uint8_t divide_clocks(bool is_signed, std::uint32_t dividend, std::uint32_t divisor) {
  if (is_signed) {
    // Magnitudes (the most negative value's is 2^31, as an unsigned value).
    if (static_cast<std::int32_t>(dividend) < 0) dividend = 0U - dividend;
    if (static_cast<std::int32_t>(divisor) < 0) divisor = 0U - divisor;
  }
  if (divisor == 0 || dividend < divisor) return divide_base_clocks;
  const auto bits = static_cast<unsigned>(std::countl_zero(divisor) - std::countl_zero(dividend) + 1);
  return static_cast<std::uint8_t>(divide_base_clocks + (10 * bits + 31) / 32);
}

const Instruction* instruction_at(const Block& block, std::uint32_t pc) {
  // Offsets rise with the index; a pc before the block wraps past them all.
  const std::uint32_t offset = pc - block.address;
  const auto it = std::ranges::lower_bound(block.instructions, offset, {},
                                           [](const Instruction& insn) { return std::uint32_t{insn.offset}; });
  return it != block.instructions.end() && it->offset == offset ? &*it : nullptr;
}

Block decode_block(std::uint32_t address, std::span<const std::uint8_t> code, const HalfwordReader& halfword_at) {
  Block block;
  block.address = address;
  block.size = static_cast<std::uint32_t>(code.size());
  auto halfword = [&](std::size_t at) {
    return static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
  };
  std::size_t at = 0;
  std::int64_t loop_target = -1;  // a backward branch's target inside the block, as an offset
  std::uint8_t it_state = 0;      // ITSTATE after an IT: firstcond[3:0], then the mask
  // The instruction before, if a single load or store that the next one can
  // pipeline with; and the registers it leaves to be written (its
  // destination, an updated base), which the next may not address with.
  bool after_single = false;
  std::uint32_t pending_registers = 0;
  const auto target_halfword = [&](std::uint32_t target) -> std::uint16_t {
    const std::uint32_t offset = target - address;
    if (target >= address && offset + 1 < code.size()) return halfword(offset);
    if (!halfword_at) return 0;
    return halfword_at(target).value_or(std::uint16_t{0});
  };
  while (at + 1 < code.size()) {
    Instruction insn;
    insn.offset = static_cast<std::uint16_t>(at);
    if ((it_state & 0xF) != 0) {
      insn.condition = static_cast<std::uint8_t>(it_state >> 4);
      // The mask shifts into the condition's low bit; it ends once only its top bit is left.
      it_state = (it_state & 0x7) == 0 ? 0 : static_cast<std::uint8_t>((it_state & 0xE0) | ((it_state << 1) & 0x1F));
    }
    const std::uint16_t hw1 = halfword(at);
    Cost cost;
    if (starts_32bit(hw1) && at + 3 < code.size()) {
      const std::uint16_t hw2 = halfword(at + 2);
      insn.length = 4;
      decode32(hw1, hw2, insn);
      if ((hw1 & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {  // SDIV (0xFB9x), UDIV (0xFBBx)
        insn.divide = true;
        insn.signed_divide = (hw1 & 0x0020) == 0;
        insn.dividend = reg(hw1);
        insn.divisor = reg(hw2);
      }
      insn.armv7m = armv7m32(hw1, hw2);
      cost = cost32(hw1, hw2, insn);
      block.may_move_sp = block.may_move_sp || moves_sp32(hw1, hw2, insn.memory);
    } else {
      insn.length = 2;
      decode16(hw1, insn);
      insn.armv7m = armv7m16(hw1);
      cost = cost16(hw1, insn.memory);
      block.may_move_sp = block.may_move_sp || moves_sp16(hw1);
      if (hw1 == 0xBF20 && at + 2 >= code.size()) block.ends_with_wfe = true;
      if ((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0) it_state = static_cast<std::uint8_t>(hw1);  // IT
    }
    const auto& m = insn.memory;
    const bool single = m.kind != MemoryOperand::Kind::none && m.words == 1 && !m.strict_alignment &&
                        !insn.floating_point && !cost.branch;
    if (single && after_single) {
      // Pipelined behind the one before: its address phase overlaps that
      // one's data phase, unless it takes its address from a register that
      // one writes, or is a store that updates its base.
      const auto pending = [&](std::uint8_t r) { return r != no_register && (pending_registers >> r & 1U) != 0; };
      const bool store_writing_back = m.kind == MemoryOperand::Kind::store && writes_back(insn);
      if (!pending(m.base) && !pending(m.index) && !store_writing_back) cost.clocks = 1;
    }
    after_single = single;
    pending_registers = 0;
    if (single) {
      if (const auto loaded = loaded_register(insn); loaded != no_register) pending_registers |= 1U << loaded;
      if (writes_back(insn)) pending_registers |= 1U << m.base;
    }
    insn.clocks = cost.clocks;
    insn.conditional_branch = cost.branch && cost.conditional;
    if (cost.refill != 0) {
      const std::uint32_t here = address + static_cast<std::uint32_t>(at);
      const std::uint32_t target = here + static_cast<std::uint32_t>(cost.target);
      insn.refill = cost.has_target ? refill_to(cost.refill, target, target_halfword(target)) : cost.refill;
      insn.misses_prefetch = !cost.has_target || !in_prefetch_buffer(here + insn.length - 2, target);
      if (!cost.conditional) {
        insn.clocks = static_cast<std::uint8_t>(insn.clocks + insn.refill);
        if (insn.misses_prefetch) ++block.prefetch_misses;
      }
    }
    insn.start_clock = static_cast<std::uint16_t>(block.clocks);
    block.clocks += insn.clocks;
    block.divides = block.divides || insn.divide;
    block.stores = block.stores || insn.memory.kind == MemoryOperand::Kind::store;
    if (at + insn.length >= code.size()) {  // the last: a branch here ends the block
      block.ends_conditional = cost.branch && cost.conditional;
      if (block.ends_conditional) {
        block.taken_refill = insn.refill;
        block.taken_misses_prefetch = insn.misses_prefetch;
      }
      block.self_loop = cost.has_target && static_cast<std::int64_t>(at) + cost.target == 0;
      const std::int64_t target = static_cast<std::int64_t>(at) + cost.target;
      if (cost.has_target && target >= 0 && target < static_cast<std::int64_t>(at)) loop_target = target;
    }
    if (insn.floating_point && block.first_floating_point < 0) {
      block.first_floating_point = static_cast<int>(block.instructions.size());
    }
    if (!insn.armv7m && block.first_not_armv7m < 0) {
      block.first_not_armv7m = static_cast<int>(block.instructions.size());
    }
    if (m.strict_alignment && m.base != sp_register && m.base != pc_register && block.first_strict_transfer < 0) {
      block.first_strict_transfer = static_cast<int>(block.instructions.size());
    }
    // MRS Rd, CONTROL: 0xF3EF 0x8d14.
    if (insn.length == 4 && (insn.encoding & 0xFFFF'F0FFU) == 0xF3EF'8014U && block.first_floating_point >= 0 &&
        block.control_read_after_fp < 0) {
      block.control_read_after_fp = static_cast<int>(block.instructions.size());
    }
    // MSR: 0xF38n 0x8m00 | SYSm.
    if (insn.length == 4 && (insn.encoding & 0xFFF0'F300U) == 0xF380'8000U) {
      const auto sysm = static_cast<std::uint8_t>(insn.encoding & 0xFFU);
      if (sysm == 17 || sysm == 18) block.basepri_write = sysm;
    }
    block.instructions.push_back(insn);
    at += insn.length;
  }
  if (block.ends_conditional && loop_target >= 0) {
    for (std::size_t i = 0; i < block.instructions.size(); ++i) {
      if (block.instructions[i].offset != loop_target) continue;
      bool stores_after = false;
      for (std::size_t k = i; k < block.instructions.size(); ++k) {
        stores_after = stores_after || block.instructions[k].memory.kind == MemoryOperand::Kind::store;
      }
      if (!stores_after && pure_poll(block, i, code)) {
        block.poll_start = static_cast<int>(i);
        block.poll_address = address + block.instructions[i].offset;
        // Every later turn starts at the load, after the branch: so that the
        // first is a turn like them, nothing before pipelines with it here either.
        auto& load = block.instructions[i];
        if (load.clocks == 1) {
          ++load.clocks;
          ++block.clocks;
          for (std::size_t k = i + 1; k < block.instructions.size(); ++k) ++block.instructions[k].start_clock;
        }
      }
    }
  }
  if (block.instructions.empty() && !code.empty()) {
    block.instructions.push_back(Instruction{});
    block.clocks = 1;
  }
  block.instruction_count = static_cast<std::uint32_t>(block.instructions.size());
  const auto sole = [&](MemoryOperand::Kind kind) {
    std::vector<std::int16_t> from(block.instructions.size() + 1, -1);
    unsigned left = 0;
    std::size_t last = 0;
    for (std::size_t i = block.instructions.size(); i-- > 0;) {
      const auto& m = block.instructions[i].memory;
      if (m.kind == kind && m.base != pc_register) {
        ++left;
        last = i;
      }
      if (left == 1) from[i] = static_cast<std::int16_t>(last);
    }
    return from;
  };
  block.sole_load = sole(MemoryOperand::Kind::load);
  block.sole_store = sole(MemoryOperand::Kind::store);
  const auto first = [&](const std::vector<std::int16_t>& from) {
    SoleAccess access;
    if (from.front() >= 0) {
      const auto& insn = block.instructions[static_cast<std::size_t>(from.front())];
      if (insn.memory.words == 1) access = {from.front(), insn.offset, insn.start_clock};
    }
    return access;
  };
  block.first_load = first(block.sole_load);
  block.first_store = first(block.sole_store);
  return block;
}

Range reach(const MemoryOperand& operand, std::uint32_t instruction_address, std::uint32_t base_value,
            std::uint32_t index_value) {
  if (operand.base == pc_register) base_value = (instruction_address + 4) & ~3U;
  const std::uint32_t total = operand.words > 1 ? 4U * operand.words : operand.bytes;
  std::uint32_t begin = 0;
  if (operand.decrement_before) {
    begin = base_value - total;
  } else {
    begin = base_value + static_cast<std::uint32_t>(operand.offset);
    if (operand.index != no_register) begin += index_value << operand.shift;
  }
  return Range{begin, begin + total};
}

}  // namespace vboard::thumb
