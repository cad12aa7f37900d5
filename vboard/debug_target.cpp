#include "debug_target.h"

namespace vboard {

namespace {

gdb::StopCause cause(Halt halt) {
  switch (halt) {
    case Halt::breakpoint: return gdb::StopCause::breakpoint;
    case Halt::step: return gdb::StopCause::step;
    case Halt::interrupted: return gdb::StopCause::interrupted;
    case Halt::fault: return gdb::StopCause::fault;
    case Halt::ended: return gdb::StopCause::exited;
  }
  return gdb::StopCause::exited;
}

}  // namespace

gdb::StopCause DebugTarget::step() { return cause(machine_.step()); }

gdb::StopCause DebugTarget::resume(const std::function<bool()>& interrupt_requested) {
  return cause(machine_.resume(interrupt_requested));
}

}  // namespace vboard
