// Reset path and vector table of the TM4C123GH6PM. The core loads SP from
// word 0 and jumps to Reset_Handler; everything C++ expects of a hosted
// program's start (initialised and zeroed statics, constructors) is done here.
#include <array>
#include <cstdint>

#include "tm4c123.h"

// Defined by the linker script.
extern "C" {
extern std::uint32_t __stack_top[];
extern std::uint32_t __data_start[], __data_end[], __data_load[];
extern std::uint32_t __bss_start[], __bss_end[];
extern void (*__preinit_array_start[])(), (*__preinit_array_end[])();
extern void (*__init_array_start[])(), (*__init_array_end[])();
}

extern "C" {

// Every exception the firmware does not handle parks here, where a debugger
// finds it by name. Defining a handler of the same name replaces it. (Not
// [[noreturn]]: its weak aliases are plain handlers, and must match it.)
void Default_Handler() {
  for (;;) {
  }
}

#define STARTER_HANDLER(name) void name() __attribute__((weak, alias("Default_Handler")))
STARTER_HANDLER(NMI_Handler);
STARTER_HANDLER(HardFault_Handler);
STARTER_HANDLER(MemManage_Handler);
STARTER_HANDLER(BusFault_Handler);
STARTER_HANDLER(UsageFault_Handler);
STARTER_HANDLER(SVC_Handler);
STARTER_HANDLER(DebugMon_Handler);
STARTER_HANDLER(PendSV_Handler);
STARTER_HANDLER(SysTick_Handler);
STARTER_HANDLER(GPIOA_Handler);
STARTER_HANDLER(GPIOB_Handler);
STARTER_HANDLER(GPIOC_Handler);
STARTER_HANDLER(GPIOD_Handler);
STARTER_HANDLER(GPIOE_Handler);
STARTER_HANDLER(UART0_Handler);
STARTER_HANDLER(UART1_Handler);
STARTER_HANDLER(ADC0SS0_Handler);
STARTER_HANDLER(ADC0SS1_Handler);
STARTER_HANDLER(ADC0SS2_Handler);
STARTER_HANDLER(ADC0SS3_Handler);
STARTER_HANDLER(TIMER0A_Handler);
STARTER_HANDLER(TIMER0B_Handler);
STARTER_HANDLER(TIMER1A_Handler);
STARTER_HANDLER(TIMER1B_Handler);
STARTER_HANDLER(TIMER2A_Handler);
STARTER_HANDLER(TIMER2B_Handler);
STARTER_HANDLER(SYSCTL_Handler);
STARTER_HANDLER(GPIOF_Handler);
STARTER_HANDLER(UART2_Handler);
#undef STARTER_HANDLER

// Before anything that might touch the FPU (a constructor may), then the
// statics, then main. SP is already the top of SRAM: the core loaded it.
[[noreturn]] void Reset_Handler() {
  constexpr std::uint32_t cp10_cp11_full_access = 0x00F0'0000;
  reg::set_bits(core::cpacr, cp10_cp11_full_access);
  // The new rights hold only for instructions fetched after these.
  asm volatile("dsb\n isb" ::: "memory");

  // Volatile so that the compiler neither turns the loops into library calls
  // nor reasons about these objects before they exist.
  for (volatile std::uint32_t *to = __data_start, *from = __data_load; to < __data_end;) *to++ = *from++;
  for (volatile std::uint32_t* to = __bss_start; to < __bss_end;) *to++ = 0;
  for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();

  // C++ does not let a program call main; the branch does.
  asm volatile("bl main" ::: "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
  for (;;) {  // main should not return; if it does, stop here
  }
}

}  // extern "C"

namespace {

using Handler = void (*)();

constexpr int vector_count = 155;  // initial SP, 15 system exceptions, IRQ 0..138

constexpr bool is_reserved(int vector) {
  if ((vector >= 7 && vector <= 10) || vector == 13) return true;
  if (vector < 16) return false;
  const int irq = vector - 16;
  return irq == 41 || irq == 42 || irq == 52 || irq == 53 || (irq >= 64 && irq <= 67) || (irq >= 72 && irq <= 91) ||
         irq == 107 || irq == 108 || irq == 114 || irq == 115;
}

// Entries 1..154: the named handlers at their places, Default_Handler for
// the other interrupts, 0 in the reserved slots.
consteval std::array<Handler, vector_count - 1> make_handlers() {
  std::array<Handler, vector_count - 1> h{};
  for (int vector = 1; vector < vector_count; ++vector) h[vector - 1] = is_reserved(vector) ? nullptr : Default_Handler;
  const auto at = [&h](int vector, Handler handler) { h[vector - 1] = handler; };
  const auto irq = [&at](int n, Handler handler) { at(16 + n, handler); };
  at(1, Reset_Handler);
  at(2, NMI_Handler);
  at(3, HardFault_Handler);
  at(4, MemManage_Handler);
  at(5, BusFault_Handler);
  at(6, UsageFault_Handler);
  at(11, SVC_Handler);
  at(12, DebugMon_Handler);
  at(14, PendSV_Handler);
  at(15, SysTick_Handler);
  irq(0, GPIOA_Handler);
  irq(1, GPIOB_Handler);
  irq(2, GPIOC_Handler);
  irq(3, GPIOD_Handler);
  irq(4, GPIOE_Handler);
  irq(5, UART0_Handler);
  irq(6, UART1_Handler);
  irq(14, ADC0SS0_Handler);
  irq(15, ADC0SS1_Handler);
  irq(16, ADC0SS2_Handler);
  irq(17, ADC0SS3_Handler);
  irq(19, TIMER0A_Handler);
  irq(20, TIMER0B_Handler);
  irq(21, TIMER1A_Handler);
  irq(22, TIMER1B_Handler);
  irq(23, TIMER2A_Handler);
  irq(24, TIMER2B_Handler);
  irq(28, SYSCTL_Handler);
  irq(30, GPIOF_Handler);
  irq(33, UART2_Handler);
  return h;
}

struct VectorTable {
  std::uint32_t* initial_stack_pointer;
  std::array<Handler, vector_count - 1> handlers;
};
static_assert(sizeof(VectorTable) == vector_count * 4);

}  // namespace

// Placed at address 0 by the linker script.
extern "C" [[gnu::section(".isr_vector"), gnu::used]] const VectorTable vector_table{__stack_top, make_handlers()};
