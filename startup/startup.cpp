// Reset path, default handlers and the vector table of the TM4C123GH6PM.
// There is no static data to copy or clear (the linker script refuses any),
// so the reset path only loads the stack pointer, opens the FPU and calls main.
#include <array>
#include <cstdint>

#include "reg.h"
#include "registers.h"

extern "C" {

// Top of the 512-byte stack at the start of SRAM; defined by the linker script.
extern std::uint32_t __stack_top[];

[[noreturn]] void ResetISR();
[[noreturn]] void NmiSR();
[[noreturn]] void FaultISR();
[[noreturn]] void IntDefaultHandler();
void grant_fpu_access();

// Nothing reports a fault or an unexpected interrupt: each handler parks the
// processor where a debugger finds it by name.
void NmiSR() {
  for (;;) {
  }
}

void FaultISR() {
  for (;;) {
  }
}

void IntDefaultHandler() {
  for (;;) {
  }
}

// Naked: the stack pointer is set before any code that might use the stack.
// It is loaded again from word 0 of the vector table, although the core did
// so at reset, so that a debugger that jumps to ResetISR starts the same way.
// main is entered from here because C++ does not let a program call main.
[[gnu::naked]] void ResetISR() {
  asm volatile(
      "movs r0, #0\n"
      "ldr r0, [r0]\n"
      "mov sp, r0\n"
      "bl grant_fpu_access\n"
      "bl main\n"
      "1: b 1b\n");  // main does not return; if it did, stop here
}

[[gnu::used]] void grant_fpu_access() {
  constexpr std::uint32_t cp10_cp11_full_access = 0x00F0'0000;
  reg::set_bits(scb::cpacr, cp10_cp11_full_access);
  // The new access rights apply only to instructions fetched after these.
  asm volatile("dsb\n isb" ::: "memory");
}

}  // extern "C"

namespace {

using Handler = void (*)();

constexpr int vector_count = 155;  // initial SP, 15 system exceptions, IRQ 0..138

constexpr bool is_reserved(int vector) {
  if (vector >= 7 && vector <= 10) return true;
  if (vector == 13) return true;
  if (vector < 16) return false;
  const int irq = vector - 16;
  return irq == 41 || irq == 42 || irq == 52 || irq == 53 || (irq >= 64 && irq <= 67) ||
         (irq >= 72 && irq <= 91) || irq == 107 || irq == 108 || irq == 114 || irq == 115;
}

// Entries 1..154; reserved slots hold 0.
constexpr std::array<Handler, vector_count - 1> make_handlers() {
  std::array<Handler, vector_count - 1> handlers{};
  for (int vector = 1; vector < vector_count; ++vector) {
    handlers[vector - 1] = is_reserved(vector) ? nullptr : IntDefaultHandler;
  }
  handlers[1 - 1] = ResetISR;
  handlers[2 - 1] = NmiSR;
  handlers[3 - 1] = FaultISR;  // hard fault; MemManage, BusFault, UsageFault escalate to it
  return handlers;
}

struct VectorTable {
  std::uint32_t* initial_stack_pointer;
  std::array<Handler, vector_count - 1> handlers;
};
static_assert(sizeof(VectorTable) == vector_count * 4);

}  // namespace

// The one table of addresses in the image, placed at address 0 by the linker script.
extern "C" [[gnu::section(".isr_vector"), gnu::used]] const VectorTable g_pfnVectors{
    __stack_top, make_handlers()};
