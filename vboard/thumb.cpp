#include "thumb.h"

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

bool moves_sp16(std::uint16_t hw) {
  const unsigned high_rd = ((hw >> 4) & 8U) | (hw & 7U);
  return (hw & 0xFE00) == 0xB400 || (hw & 0xFE00) == 0xBC00  // PUSH, POP
         || (hw & 0xFF00) == 0xB000                           // ADD/SUB SP, #imm
         || ((hw & 0xFD00) == 0x4400 && high_rd == sp_register);  // ADD/MOV SP, Rm
}

// Conservative: any register field naming SP, or MSR (MSP/PSP).
bool moves_sp32(std::uint16_t hw1, std::uint16_t hw2) {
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
      } else if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB/TBH
        const unsigned half = (hw2 >> 4) & 1U;
        m = single(Kind::load, rn, 0, half != 0 ? 2 : 1);
        m.index = reg(hw2);
        m.shift = static_cast<std::uint8_t>(half);
      } else {  // LDREXB/H, STREXB/H
        m = single(load_if(l_bit), rn, 0, ((hw2 >> 4) & 0xFU) == 5 ? 2 : 1);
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

}  // namespace

Block decode_block(std::uint32_t address, std::span<const std::uint8_t> code) {
  Block block;
  block.address = address;
  block.size = static_cast<std::uint32_t>(code.size());
  auto halfword = [&](std::size_t at) {
    return static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
  };
  std::size_t at = 0;
  while (at + 1 < code.size()) {
    Instruction insn;
    insn.offset = static_cast<std::uint16_t>(at);
    const std::uint16_t hw1 = halfword(at);
    if (starts_32bit(hw1) && at + 3 < code.size()) {
      const std::uint16_t hw2 = halfword(at + 2);
      insn.length = 4;
      decode32(hw1, hw2, insn);
      block.may_move_sp = block.may_move_sp || moves_sp32(hw1, hw2);
    } else {
      insn.length = 2;
      decode16(hw1, insn);
      block.may_move_sp = block.may_move_sp || moves_sp16(hw1);
    }
    if (insn.floating_point && block.first_floating_point < 0) {
      block.first_floating_point = static_cast<int>(block.instructions.size());
    }
    block.instructions.push_back(insn);
    at += insn.length;
  }
  if (block.instructions.empty() && !code.empty()) block.instructions.push_back(Instruction{});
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
