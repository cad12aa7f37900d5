// The Thumb-2 decoding that virtual time, the FPU gate, the stack check and
// the PC of every access rest on: lengths, floating-point encodings, where
// each kind of load and store reaches, and which encodings ARMv7-M lacks.
#include <gtest/gtest.h>

#include <vector>

#include "thumb.h"

namespace vboard::thumb {
namespace {

using Kind = MemoryOperand::Kind;

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> out;
  for (const auto hw : halfwords) {
    out.push_back(static_cast<std::uint8_t>(hw & 0xFF));
    out.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  return out;
}

struct Encoding {
  const char* assembly;
  std::vector<std::uint16_t> halfwords;
  unsigned length;
  bool floating_point;
  Kind kind;
  unsigned base;
  std::int32_t offset;
  unsigned words;  // 1 for single transfers
  bool decrement_before;
};

void PrintTo(const Encoding& e, std::ostream* out) { *out << e.assembly; }

class Decode : public ::testing::TestWithParam<Encoding> {};

TEST_P(Decode, LengthFloatingPointAndOperand) {
  const auto& e = GetParam();
  const auto code = e.halfwords.size() == 1 ? bytes({e.halfwords[0]}) : bytes({e.halfwords[0], e.halfwords[1]});
  const auto block = decode_block(0x1000, code);
  ASSERT_EQ(block.instructions.size(), 1U);
  const auto& insn = block.instructions[0];
  EXPECT_EQ(insn.length, e.length);
  EXPECT_EQ(insn.floating_point, e.floating_point);
  EXPECT_EQ(insn.memory.kind, e.kind);
  if (e.kind == Kind::none) return;
  EXPECT_EQ(insn.memory.base, e.base);
  EXPECT_EQ(insn.memory.offset, e.offset);
  EXPECT_EQ(insn.memory.words, e.words);
  EXPECT_EQ(insn.memory.decrement_before, e.decrement_before);
}

constexpr unsigned sp = sp_register;
constexpr unsigned pc = pc_register;

INSTANTIATE_TEST_SUITE_P(
    Thumb, Decode,
    ::testing::Values(
        Encoding{"ldr r3, [pc, #12]", {0x4b03}, 2, false, Kind::load, pc, 12, 1, false},
        Encoding{"str r0, [r3]", {0x6018}, 2, false, Kind::store, 3, 0, 1, false},
        Encoding{"ldr r2, [r3, #24]", {0x699a}, 2, false, Kind::load, 3, 24, 1, false},
        Encoding{"ldrb r0, [r5, r1]", {0x5c68}, 2, false, Kind::load, 5, 0, 1, false},
        Encoding{"strh r1, [r2, #6]", {0x80d1}, 2, false, Kind::store, 2, 6, 1, false},
        Encoding{"ldr r1, [sp, #8]", {0x9902}, 2, false, Kind::load, sp, 8, 1, false},
        Encoding{"push {r4, r5, r6, lr}", {0xb570}, 2, false, Kind::store, sp, 0, 4, true},
        Encoding{"pop {r4, pc}", {0xbd10}, 2, false, Kind::load, sp, 0, 2, false},
        Encoding{"ldr.w r3, [r2, #3464]", {0xf8d2, 0x3d88}, 4, false, Kind::load, 2, 3464, 1, false},
        Encoding{"str.w r2, [r3, #1312]", {0xf8c3, 0x2520}, 4, false, Kind::store, 3, 1312, 1, false},
        Encoding{"strb.w r0, [r3, #-20]", {0xf803, 0x0c14}, 4, false, Kind::store, 3, -20, 1, false},
        Encoding{"strb.w r6, [r1], #1", {0xf801, 0x6b01}, 4, false, Kind::store, 1, 0, 1, false},
        Encoding{"ldmia.w sp!, {r4, r5, r6, lr}", {0xe8bd, 0x4070}, 4, false, Kind::load, sp, 0, 4, false},
        Encoding{"ldrd r0, r1, [r2, #8]", {0xe9d2, 0x0102}, 4, false, Kind::load, 2, 8, 2, false},
        Encoding{"vldr s0, [r1, #4]", {0xed91, 0x0a01}, 4, true, Kind::load, 1, 4, 1, false},
        Encoding{"vpush {s16, s17}", {0xed2d, 0x8a02}, 4, true, Kind::store, sp, 0, 2, true},
        Encoding{"vmov.f32 s0, #1.0", {0xeeb7, 0x0a00}, 4, true, Kind::none, 0, 0, 0, false},
        Encoding{"vmrs APSR_nzcv, fpscr", {0xeef1, 0xfa10}, 4, true, Kind::none, 0, 0, 0, false},
        Encoding{"vmov s0, r1", {0xee00, 0x1a10}, 4, true, Kind::none, 0, 0, 0, false},
        Encoding{"bl", {0xf7ff, 0xffdf}, 4, false, Kind::none, 0, 0, 0, false},
        Encoding{"udiv r0, r3, r0", {0xfbb3, 0xf0f0}, 4, false, Kind::none, 0, 0, 0, false},
        Encoding{"mov.w r3, #0x40004000", {0xf04f, 0x2340}, 4, false, Kind::none, 0, 0, 0, false},
        Encoding{"dsb sy", {0xf3bf, 0x8f4f}, 4, false, Kind::none, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<Encoding>& param_info) { return "case" + std::to_string(param_info.index); });

TEST(DecodeBlock, CountsMixedLengthsAndFlagsWhatTheMachineChecks) {
  // ldr r3,[pc,#12]; ldr.w r3,[r2,#3464]; push {r4,r5,r6,lr}; vmov.f32 s0,#1.0; b .
  const auto block = decode_block(0x200, bytes({0x4b03, 0xf8d2, 0x3d88, 0xb570, 0xeeb7, 0x0a00, 0xe7fe}));
  ASSERT_EQ(block.instructions.size(), 5U);
  EXPECT_EQ(block.instructions[1].offset, 2U);
  EXPECT_EQ(block.instructions[2].offset, 6U);
  EXPECT_EQ(block.instructions[4].offset, 12U);
  EXPECT_FALSE(block.may_move_sp) << "a push below SRAM faults by its own write";
  EXPECT_EQ(block.first_floating_point, 3);
  EXPECT_EQ(block.clocks, 2U + 1 + 5 + 1 + 2) << "a load 2, one pipelined behind it 1, PUSH 1 + 4, VMOV 1, B 1 + 1";
  EXPECT_EQ(block.instructions[4].start_clock, 9U);
  EXPECT_FALSE(block.ends_conditional);

  const auto plain = decode_block(0x290, bytes({0x699a, 0x0712, 0xd4fc}));  // a UARTFR polling loop
  EXPECT_EQ(plain.instructions.size(), 3U);
  EXPECT_FALSE(plain.may_move_sp);
  EXPECT_EQ(plain.first_floating_point, -1);
  EXPECT_EQ(plain.clocks, 2U + 1 + 1) << "the refill of BMI counted only when taken";
  EXPECT_TRUE(plain.ends_conditional);
  EXPECT_TRUE(plain.self_loop);
  EXPECT_FALSE(plain.stores);

  EXPECT_TRUE(decode_block(0, bytes({0xb082})).may_move_sp) << "sub sp, #8";
  EXPECT_TRUE(decode_block(0, bytes({0x4685})).may_move_sp) << "mov sp, r0";
  EXPECT_TRUE(decode_block(0, bytes({0xf5ad, 0x6d80})).may_move_sp) << "sub.w sp, sp, #1024";
  EXPECT_EQ(decode_block(0, bytes({0xf8d2})).instructions.size(), 1U) << "a 32-bit instruction cut off";
}

// The cost table against the manual's counts (zero wait states), a block
// at a time: each instruction's clocks, a branch's refill counted in them
// when it always branches.
struct Timing {
  const char* assembly;
  std::uint32_t address;
  std::vector<std::uint16_t> halfwords;
  std::vector<unsigned> clocks;  // each instruction's
  unsigned taken_refill;         // of a conditional branch at the end, when taken
  unsigned prefetch_misses;
};

void PrintTo(const Timing& t, std::ostream* out) { *out << t.assembly; }

class Costs : public ::testing::TestWithParam<Timing> {};

TEST_P(Costs, AreTheManuals) {
  const auto& t = GetParam();
  std::vector<std::uint8_t> code;
  for (const auto hw : t.halfwords) {
    code.push_back(static_cast<std::uint8_t>(hw & 0xFF));
    code.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  const auto block = decode_block(t.address, code);
  std::vector<unsigned> clocks;
  for (const auto& insn : block.instructions) clocks.push_back(insn.clocks);
  EXPECT_EQ(clocks, t.clocks);
  EXPECT_EQ(block.taken_refill, t.taken_refill);
  EXPECT_EQ(block.prefetch_misses, t.prefetch_misses);
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, Costs,
    ::testing::Values(
        // Branches: 1 + P, P 1 from an immediate, 2 from a register, 3 from a load.
        Timing{"subs r3, #1; bne 1b (the delay loop: 3 a turn)", 0x138, {0x3b01, 0xd1fd}, {1, 1}, 1, 0},
        Timing{"b . (to itself, in the buffer)", 0x200, {0xe7fe}, {2}, 0, 0},
        Timing{"b.n to a 32-bit instruction at 2 mod 4: one more", 0x1000, {0xe7ff, 0xf8d2, 0x3d88}, {3, 2}, 0, 0},
        Timing{"bl far away: not in the prefetch buffer", 0x400, {0xf7ff, 0xffdf}, {2}, 0, 1},
        Timing{"bx lr", 0x200, {0x4770}, {3}, 0, 1},
        Timing{"pop {r4, pc}: 1 + N + 3", 0x200, {0xbd10}, {6}, 0, 1},
        Timing{"ldr pc, [sp], #4: 2 + 3", 0x200, {0xf85d, 0xfb04}, {5}, 0, 1},
        Timing{"tbb [pc, r0]: load, add, reload", 0x200, {0xe8df, 0xf000}, {6}, 0, 1},
        Timing{"tbh [pc, r0, lsl #1]", 0x200, {0xe8df, 0xf010}, {6}, 0, 1},
        Timing{"cbz r0 forward: 1, taken 1 + 1", 0x50, {0xb100}, {1}, 1, 0},
        // Neighbouring single loads and stores: N + 1.
        Timing{"four loads from one base", 0x200, {0x6808, 0x684a, 0x688b, 0x68cc}, {2, 1, 1, 1}, 0, 0},
        Timing{"a load then a store of what it loaded", 0x200, {0x6808, 0x6010}, {2, 1}, 0, 0},
        Timing{"a load whose base the one before loads", 0x200, {0x6809, 0x680a}, {2, 2}, 0, 0},
        Timing{"a load after a post-indexed load of its base", 0x200, {0xf851, 0x3b04, 0x680a}, {2, 2}, 0, 0},
        Timing{"a store that updates its base, after a load", 0x200, {0x6808, 0xf842, 0x0f04}, {2, 2}, 0, 0},
        Timing{"a load after LDM, then one after a data operation", 0x200, {0xe890, 0x0006, 0x6823, 0x3001, 0x6823},
               {3, 2, 1, 2}, 0, 0},
        // Multiplies and divisions.
        Timing{"mla, mls, umull, smlal", 0x200, {0xfb01, 0x3002, 0xfb01, 0x3012, 0xfba2, 0x0103, 0xfbc2, 0x0103},
               {1, 1, 1, 1}, 0, 0},
        Timing{"udiv, sdiv: 2 here, the rest by the operands", 0x200, {0xfbb3, 0xf0f0, 0xfb91, 0xf0f2}, {2, 2}, 0, 0},
        // The FPU.
        Timing{"vmla, vnmla, vfma: 3", 0x200, {0xee00, 0x0a81, 0xee10, 0x0ac1, 0xeea0, 0x0a81}, {3, 3, 3}, 0, 0},
        Timing{"vadd, vmul, vcvt, vcmp: 1", 0x200, {0xee30, 0x0a81, 0xee20, 0x0a81, 0xeebd, 0x0ac0, 0xeeb4, 0x0a60},
               {1, 1, 1, 1}, 0, 0},
        Timing{"vdiv, vsqrt: 14", 0x200, {0xee80, 0x0a81, 0xeeb1, 0x0ae0}, {14, 14}, 0, 0},
        Timing{"vmov r0, r1, d0: 2; vmov s0, r1: 1; vmrs: 1", 0x200, {0xec51, 0x0b10, 0xee00, 0x1a10, 0xeef1, 0xfa10},
               {2, 1, 1}, 0, 0},
        Timing{"vldr s0, [r1, #4] then a load: no pipelining of FP transfers", 0x200, {0xed91, 0x0a01, 0x6808},
               {2, 2}, 0, 0},
        Timing{"vpush {s16, s17}: 1 + N", 0x200, {0xed2d, 0x8a02}, {3}, 0, 0}),
    [](const ::testing::TestParamInfo<Timing>& param_info) { return "case" + std::to_string(param_info.index); });

TEST(Refill, OneMoreToASplitTargetAndAHitOnlyInTheBuffersTwoLines) {
  EXPECT_EQ(refill_to(immediate_refill, 0x1002, 0xf8d2), 2U) << "a 32-bit target at 2 mod 4";
  EXPECT_EQ(refill_to(immediate_refill, 0x1004, 0xf8d2), 1U) << "word-aligned";
  EXPECT_EQ(refill_to(immediate_refill, 0x1002, 0x3b01), 1U) << "16-bit";
  EXPECT_EQ(refill_to(load_refill, 0x1002, 0xf8d2), 3U) << "never past 3";
  EXPECT_TRUE(in_prefetch_buffer(0x13a, 0x138)) << "the line of the branch";
  EXPECT_TRUE(in_prefetch_buffer(0x140, 0x13e)) << "the line before";
  EXPECT_FALSE(in_prefetch_buffer(0x140, 0x136)) << "two lines back";
  EXPECT_FALSE(in_prefetch_buffer(0x13a, 0x140)) << "ahead: the buffer stopped fetching at the branch";
}

TEST(DivideClocks, GoByTheQuotientsBitsFromTwoToTwelve) {
  struct Case {
    bool is_signed;
    std::uint32_t dividend, divisor;
    unsigned clocks;
  };
  for (const auto& [is_signed, dividend, divisor, clocks] : std::vector<Case>{
           {false, 0, 0, 2},                 // by zero: the result is 0 at once
           {false, 5, 10, 2},                // quotient 0
           {false, 10, 10, 3},               // 1 bit
           {false, 100, 10, 4},              // 4 bits
           {false, 0xFFFF'FFFF, 1, 12},      // 32 bits
           {false, 0x8000'0000, 0xFFFF, 8},  // 17 bits
           {true, static_cast<std::uint32_t>(-100), 10, 4},
           {true, 100, static_cast<std::uint32_t>(-10), 4},
           {true, 0x8000'0000, static_cast<std::uint32_t>(-1), 12},  // the most negative's magnitude, 2^31
       }) {
    EXPECT_EQ(divide_clocks(is_signed, dividend, divisor), clocks) << dividend << " / " << divisor;
  }
}

TEST(DecodeBlock, ConditionsUnderAnItBlock) {
  // cmp r1,#3; itete hi; ldrhi r0,[r0]; movls r0,#0; addhi r0,#1; movls r0,#0; bx lr
  const auto block = decode_block(0, bytes({0x2903, 0xbf8b, 0x6800, 0x2000, 0x3001, 0x2000, 0x4770}));
  std::vector<unsigned> conditions;
  for (const auto& insn : block.instructions) conditions.push_back(insn.condition);
  EXPECT_EQ(conditions, (std::vector<unsigned>{0xE, 0xE, 0x8, 0x9, 0x8, 0x9, 0xE})) << "AL, then HI LS HI LS";
  // IT bits in xPSR: ITSTATE 0x8B, IT[1:0] in bits 26:25 and IT[7:2] in 15:10.
  EXPECT_EQ(it_condition(0x0600'8800), 0x8U);
  EXPECT_EQ(it_condition(0x6100'0000), always_condition) << "flags and T, no IT block";
}

TEST(ConditionPassed, EachPairAgainstTheFlags) {
  constexpr std::uint32_t n = 1U << 31, z = 1U << 30, c = 1U << 29, v = 1U << 28;
  struct Case {
    std::uint8_t condition;
    std::uint32_t flags;
    bool passed;
  };
  for (const auto& [condition, flags, passed] : std::vector<Case>{
           {0x0, z, true}, {0x1, z, false},            // EQ, NE
           {0x2, c, true}, {0x3, c, false},            // CS, CC
           {0x4, 0, false}, {0x5, 0, true},            // MI, PL
           {0x6, v, true}, {0x7, 0, true},             // VS, VC
           {0x8, c, true}, {0x8, c | z, false},        // HI
           {0x9, c | z, true},                         // LS
           {0xA, n | v, true}, {0xB, n, true},         // GE, LT
           {0xC, n | v | z, false}, {0xD, z, true},    // GT, LE
           {0xE, 0, true}}) {
    EXPECT_EQ(condition_passed(condition, flags), passed) << "condition " << unsigned{condition} << ", flags 0x"
                                                         << std::hex << flags;
  }
}

TEST(Reach, RangesOfTheAddressingForms) {
  const auto push = decode_block(0, bytes({0xb570})).instructions[0].memory;
  const auto pushed = reach(push, 0, 0x2000'0200, 0);
  EXPECT_EQ(pushed.begin, 0x2000'01F0U);
  EXPECT_EQ(pushed.end, 0x2000'0200U);

  const auto literal = decode_block(0, bytes({0x4b03})).instructions[0].memory;
  const auto pool = reach(literal, 0x292, 0, 0);  // Align(0x292 + 4, 4) + 12
  EXPECT_EQ(pool.begin, 0x2a0U);
  EXPECT_TRUE(pool.contains(0x2a3));
  EXPECT_FALSE(pool.contains(0x2a4));

  const auto indexed = decode_block(0, bytes({0xf853, 0x2021})).instructions[0].memory;  // ldr.w r2, [r3, r1, lsl #2]
  EXPECT_EQ(reach(indexed, 0, 0x4000'C000, 6).begin, 0x4000'C018U);
}

// What ARMv7-M has (Instruction::armv7m): ARMv8-M's additions and the few
// ARMv7-A encodings the engine also runs are not; their ARMv7-M neighbours
// in the same encoding space are.
struct Architecture {
  const char* assembly;
  std::vector<std::uint16_t> halfwords;
  bool armv7m;
};

void PrintTo(const Architecture& a, std::ostream* out) { *out << a.assembly; }

class Armv7m : public ::testing::TestWithParam<Architecture> {};

TEST_P(Armv7m, HasTheEncodingOrNot) {
  const auto& a = GetParam();
  const auto code = a.halfwords.size() == 1 ? bytes({a.halfwords[0]}) : bytes({a.halfwords[0], a.halfwords[1]});
  const auto block = decode_block(0x1000, code);
  ASSERT_EQ(block.instructions.size(), 1U);
  EXPECT_EQ(block.instructions[0].armv7m, a.armv7m);
  EXPECT_EQ(block.first_not_armv7m, a.armv7m ? -1 : 0);
  EXPECT_EQ(block.instructions[0].length, a.halfwords.size() * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, Armv7m,
    ::testing::Values(
        // ARMv8-M: load-acquire, store-release and their exclusives.
        Architecture{"lda r0, [r1]", {0xe8d1, 0x0faf}, false},
        Architecture{"ldab r0, [r1]", {0xe8d1, 0x0f8f}, false},
        Architecture{"ldah r0, [r1]", {0xe8d1, 0x0f9f}, false},
        Architecture{"stl r0, [r1]", {0xe8c1, 0x0faf}, false},
        Architecture{"stlb r0, [r1]", {0xe8c1, 0x0f8f}, false},
        Architecture{"stlh r0, [r1]", {0xe8c1, 0x0f9f}, false},
        Architecture{"ldaex r0, [r1]", {0xe8d1, 0x0fef}, false},
        Architecture{"ldaexb r0, [r1]", {0xe8d1, 0x0fcf}, false},
        Architecture{"ldaexh r0, [r1]", {0xe8d1, 0x0fdf}, false},
        Architecture{"stlex r2, r0, [r1]", {0xe8c1, 0x0fe2}, false},
        Architecture{"stlexb r2, r0, [r1]", {0xe8c1, 0x0fc2}, false},
        Architecture{"stlexh r2, r0, [r1]", {0xe8c1, 0x0fd2}, false},
        // ARMv8-M: the Security Extension's.
        Architecture{"tt r0, r1", {0xe841, 0xf000}, false},
        Architecture{"ttt r0, r1", {0xe841, 0xf040}, false},
        Architecture{"tta r0, r1", {0xe841, 0xf080}, false},
        Architecture{"ttat r0, r1", {0xe841, 0xf0c0}, false},
        Architecture{"sg", {0xe97f, 0xe97f}, false},
        Architecture{"bxns lr", {0x4774}, false},
        Architecture{"blxns r3", {0x479c}, false},
        Architecture{"vlldm r1", {0xec31, 0x0a00}, false},
        Architecture{"vlstm r1", {0xec21, 0x0a00}, false},
        // ARMv8-M's special registers.
        Architecture{"mrs r0, msplim", {0xf3ef, 0x800a}, false},
        Architecture{"mrs r0, psplim", {0xf3ef, 0x800b}, false},
        Architecture{"msr msplim, r0", {0xf380, 0x880a}, false},
        Architecture{"msr psplim, r0", {0xf380, 0x880b}, false},
        Architecture{"mrs r0, msp_ns", {0xf3ef, 0x8088}, false},
        Architecture{"msr psp_ns, r0", {0xf380, 0x8889}, false},
        Architecture{"mrs r0, control_ns", {0xf3ef, 0x8094}, false},
        Architecture{"mrs r0, sp_ns", {0xf3ef, 0x8098}, false},
        Architecture{"mrs r0, (SYSm 4)", {0xf3ef, 0x8004}, false},
        // ARMv7-A's, which the Cortex-M4 lacks.
        Architecture{"ldrexd r0, r2, [r1]", {0xe8d1, 0x027f}, false},
        Architecture{"strexd r3, r0, r2, [r1]", {0xe8c1, 0x0273}, false},
        Architecture{"setend be", {0xb658}, false},
        // ARMv7-M's own, beside them.
        Architecture{"ldrex r0, [r1]", {0xe851, 0x0f00}, true},
        Architecture{"strex r2, r0, [r1]", {0xe841, 0x0200}, true},
        Architecture{"ldrexb r0, [r1]", {0xe8d1, 0x0f4f}, true},
        Architecture{"ldrexh r0, [r1]", {0xe8d1, 0x0f5f}, true},
        Architecture{"strexb r2, r0, [r1]", {0xe8c1, 0x0f42}, true},
        Architecture{"strexh r2, r0, [r1]", {0xe8c1, 0x0f52}, true},
        Architecture{"tbb [r1, r2]", {0xe8d1, 0xf002}, true},
        Architecture{"tbh [r1, r2, lsl #1]", {0xe8d1, 0xf012}, true},
        Architecture{"ldrd r0, r2, [r1, #8]", {0xe9d1, 0x0202}, true},
        Architecture{"strd r0, r2, [r1, #-8]!", {0xe961, 0x0202}, true},
        Architecture{"ldrd r0, r1, [pc, #16]", {0xe9df, 0x0104}, true},
        Architecture{"bx lr", {0x4770}, true},
        Architecture{"blx r3", {0x4798}, true},
        Architecture{"cpsie i", {0xb662}, true},
        Architecture{"mrs r0, apsr", {0xf3ef, 0x8000}, true},
        Architecture{"mrs r0, xpsr", {0xf3ef, 0x8003}, true},
        Architecture{"mrs r0, ipsr", {0xf3ef, 0x8005}, true},
        Architecture{"mrs r0, msp", {0xf3ef, 0x8008}, true},
        Architecture{"mrs r0, psp", {0xf3ef, 0x8009}, true},
        Architecture{"mrs r0, primask", {0xf3ef, 0x8010}, true},
        Architecture{"mrs r0, basepri_max", {0xf3ef, 0x8012}, true},
        Architecture{"mrs r0, faultmask", {0xf3ef, 0x8013}, true},
        Architecture{"mrs r0, control", {0xf3ef, 0x8014}, true},
        Architecture{"msr apsr_nzcvq, r0", {0xf380, 0x8800}, true},
        Architecture{"msr basepri, r0", {0xf380, 0x8811}, true},
        Architecture{"msr control, r0", {0xf380, 0x8814}, true},
        Architecture{"msr psp, r0", {0xf380, 0x8809}, true},
        Architecture{"vpush {d8}", {0xed2d, 0x8b02}, true},
        Architecture{"vldmia r1, {s0-s3}", {0xec91, 0x0a04}, true},
        Architecture{"vstmdb r1!, {s0-s1}", {0xed21, 0x0a02}, true},
        Architecture{"vmov r0, r1, d0", {0xec51, 0x0b10}, true}),
    [](const ::testing::TestParamInfo<Architecture>& param_info) { return std::to_string(param_info.index); });

TEST(DecodeBlock, NamesTheFirstInstructionArmv7mLacks) {
  // movs r0, #1; mrs r0, msplim; lda r0, [r1]
  const auto block = decode_block(0x200, bytes({0x2001, 0xf3ef, 0x800a, 0xe8d1, 0x0faf}));
  ASSERT_EQ(block.instructions.size(), 3U);
  EXPECT_TRUE(block.instructions[0].armv7m);
  EXPECT_FALSE(block.instructions[1].armv7m);
  EXPECT_FALSE(block.instructions[2].armv7m);
  EXPECT_EQ(block.first_not_armv7m, 1);
}

}  // namespace
}  // namespace vboard::thumb
