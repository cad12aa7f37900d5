#include "trace_blocks.h"

namespace vboard {

namespace {

// The Cortex-M4's TPIU: port widths 1 to 4 bits, the 13-bit SWO prescaler,
// SWO as Manchester after reset, the formatter bypassed with continuous formatting.
const std::array<Register, Tpiu::count> tpiu_table{{
    {0x000, "TPIU_SSPSR", 0xF, 0},         // supported port sizes: 1, 2, 3, 4 bits
    {0x004, "TPIU_CSPSR", 0x1, 0xF},       // current port size: 1 bit
    {0x010, "TPIU_ACPR", 0, 0x1FFF},       // SWO clock prescaler
    {0x0F0, "TPIU_SPPR", 0x1, 0x3},        // TXMODE: 1 Manchester, 2 NRZ (UART)
    {0x300, "TPIU_FFSR", 0x8, 0},          // FtNonStop: the formatter cannot be stopped
    {0x304, "TPIU_FFCR", 0x102, 0x102},    // TrigIn, EnFCont
    {0x308, "TPIU_FSCR", 0, 0},
}};

constexpr std::uint32_t fp_ctrl_key = 1U << 1;
constexpr std::uint32_t fp_ctrl_enable = 1U << 0;
// NUM_CODE[3:0] in bits 4..7 (NUM_CODE[6:4] in 12..14 are 0), NUM_LIT in 8..11; REV 0: FPB version 1.
constexpr std::uint32_t fp_ctrl_reset = Fpb::literal_comparators << 8 | Fpb::code_comparators << 4;
constexpr std::uint32_t fp_remap_rmpspt = 1U << 29;  // remapping to SRAM is there
constexpr std::uint32_t fp_comp_writable = 0xDFFF'FFFD;  // REPLACE, COMP, ENABLE

const std::array<Register, Fpb::count> fpb_table{{
    {0x000, "FP_CTRL", fp_ctrl_reset, fp_ctrl_enable},
    {0x004, "FP_REMAP", fp_remap_rmpspt, 0x1FFF'FFE0},
    {0x008, "FP_COMP0", 0, fp_comp_writable},
    {0x00C, "FP_COMP1", 0, fp_comp_writable},
    {0x010, "FP_COMP2", 0, fp_comp_writable},
    {0x014, "FP_COMP3", 0, fp_comp_writable},
    {0x018, "FP_COMP4", 0, fp_comp_writable},
    {0x01C, "FP_COMP5", 0, fp_comp_writable},
    {0x020, "FP_COMP6", 0, fp_comp_writable},
    {0x024, "FP_COMP7", 0, fp_comp_writable},
}};

}  // namespace

Tpiu::Tpiu() : registers_(tpiu_table) {}

bool Tpiu::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  if (!registers_.store(offset, value)) return false;
  log_.add_once(noticed_, now, [] {
    return "TPIU: the trace port (SWO) is not modelled: its registers keep what is written; ITM port 0's bytes go "
           "to the host instead";
  });
  return true;
}

Fpb::Fpb() : registers_(fpb_table) {}

bool Fpb::write(std::uint32_t offset, std::uint32_t value, Ticks now) {
  // FP_CTRL's ENABLE changes only with KEY written as 1.
  if (offset == 0 && (value & fp_ctrl_key) == 0) return registers_.find(0) != nullptr;
  if (!registers_.store(offset, value)) return false;
  log_.add_once(noticed_, now, [] {
    return "FPB: flash patch and breakpoint is not modelled: its comparators keep what is written and match "
           "nothing";
  });
  return true;
}

}  // namespace vboard
