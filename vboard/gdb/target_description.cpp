// The target description and the qXfer:features:read packets that fetch it.
#include "target_description.h"

#include "protocol.h"

namespace vboard::gdb::features {

std::string_view target_description() {
  // The register numbers are the 'g' packet's order; GDB maps them by name.
  return R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32" regnum="1"/>
    <reg name="r2" bitsize="32" regnum="2"/>
    <reg name="r3" bitsize="32" regnum="3"/>
    <reg name="r4" bitsize="32" regnum="4"/>
    <reg name="r5" bitsize="32" regnum="5"/>
    <reg name="r6" bitsize="32" regnum="6"/>
    <reg name="r7" bitsize="32" regnum="7"/>
    <reg name="r8" bitsize="32" regnum="8"/>
    <reg name="r9" bitsize="32" regnum="9"/>
    <reg name="r10" bitsize="32" regnum="10"/>
    <reg name="r11" bitsize="32" regnum="11"/>
    <reg name="r12" bitsize="32" regnum="12"/>
    <reg name="sp" bitsize="32" regnum="13" type="data_ptr"/>
    <reg name="lr" bitsize="32" regnum="14"/>
    <reg name="pc" bitsize="32" regnum="15" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16"/>
  </feature>
</target>
)";
}

// target.xml:OFF,LEN; the only annex there is.
std::string read(std::string_view args) {
  constexpr std::string_view annex = "target.xml:";
  if (!args.starts_with(annex)) return "E00";
  const auto range = protocol::parse_range(args.substr(annex.size()), false);
  if (!range) return "E01";
  const std::string_view xml = target_description();
  if (range->address >= xml.size()) return "l";
  const auto chunk = xml.substr(range->address, range->length);
  const bool last = range->address + chunk.size() >= xml.size();
  return (last ? "l" : "m") + protocol::escape_binary(chunk);
}

}  // namespace vboard::gdb::features
