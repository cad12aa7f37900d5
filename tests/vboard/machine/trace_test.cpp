// The trace's line format: what a reader of --trace files parses.
#include "trace.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vboard {
namespace {

struct LineCase {
  std::string name;
  AccessRecord record;
  std::string line;
};

class TraceLine : public testing::TestWithParam<LineCase> {};

TEST_P(TraceLine, Formats) { EXPECT_EQ(format_access(GetParam().record), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Records, TraceLine,
    testing::Values(
        LineCase{"WordWrite",
                 {1'250'000, 0x35a, 0x4000c030, 0x300, 4, true, Access::Result::ok, "UART0", "UARTCTL"},
                 "0.000001250 0x0000035a W UART0 UARTCTL 0x4000c030 0x00000300"},
        LineCase{"ByteReadOfNoRegister",
                 {12 * ticks_per_second + 5000, 0x400, 0x40025400, 0xff, 1, false, Access::Result::unknown_register,
                  "GPIOF", ""},
                 "12.000000005 0x00000400 R GPIOF - 0x40025400 0x000000ff size=1 unknown_register"},
        LineCase{"NoDevice",
                 {0, 0xfffffffe, 0x400ff000, 0, 2, true, Access::Result::no_device, "", ""},
                 "0.000000000 0xfffffffe W - - 0x400ff000 0x00000000 size=2 no_device"},
        LineCase{"LatestTime",
                 {std::numeric_limits<Ticks>::max(), 0x1234abcd, 0xe000e010, 0xdeadbeef, 4, false,
                  Access::Result::clock_settling, "SCS", "STCTRL"},
                 "18446744.073709551 0x1234abcd R SCS STCTRL 0xe000e010 0xdeadbeef clock_settling"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vboard
