// The target description GDB reads with qXfer:features:read: which registers
// the board has and in what order the register packets carry them.
#pragma once

#include <string>
#include <string_view>

namespace vboard::gdb::features {

// An M-profile ARM with r0..r12, sp, lr, pc, xpsr as registers 0..16.
std::string_view target_description();

// The reply to qXfer:features:read:ANNEX:OFF,LEN, given what follows "read:".
std::string read(std::string_view args);

}  // namespace vboard::gdb::features
