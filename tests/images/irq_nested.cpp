// Nested interrupts of two priorities, software-pended through the NVIC:
// IRQ 0 at priority 0xA0 pends IRQ 1 at 0x20, which preempts it at once;
// SVC pends PendSV, which runs once the SVC returns; PRIMASK holds IRQ 1
// until CPSIE; BASEPRI 0x40 lets IRQ 1 through and holds IRQ 0. One line per
// stage, the letters in the order things ran:
//   "ABa"  IRQ 0 starts, IRQ 1 preempts it, IRQ 0 finishes
//   "SP"   the SVC handler, then PendSV
//   "mB"   main goes on under PRIMASK, IRQ 1 once it is clear
//   "BmABa" IRQ 1 through BASEPRI, main, IRQ 0 once BASEPRI is 0 (which
//          pends IRQ 1 again)
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ispr0 = 0xE000'E200;
constexpr std::uint32_t ipr0 = 0xE000'E400;  // bytes: IRQ 0, IRQ 1, ...
constexpr std::uint32_t stir = 0xE000'EF00;
constexpr std::uint32_t icsr = 0xE000'ED04;
constexpr std::uint32_t shpr3 = 0xE000'ED20;
constexpr std::uint32_t pendsvset = 1U << 28;

void end_line() {
  bare::put('\n');
  bare::put('\r');
}

void barrier() { asm volatile("dsb\n isb" ::: "memory"); }

}  // namespace

extern "C" [[gnu::used]] void irq0_handler() {
  bare::put('A');
  reg::store(ispr0, 1U << 1);  // IRQ 1: higher priority, preempts here
  barrier();
  bare::put('a');
}

extern "C" [[gnu::used]] void irq1_handler() { bare::put('B'); }

extern "C" [[gnu::used]] void svc_handler() {
  bare::put('S');
  reg::store(icsr, pendsvset);  // lowest priority: waits for the SVC to return
  barrier();
}

extern "C" [[gnu::used]] void pendsv_handler() { bare::put('P'); }

int main() {
  bare::uart0_init(104, 17);
  reg::store(ipr0, 0x20A0);        // IRQ 0 at 0xA0, IRQ 1 at 0x20
  reg::store(shpr3, 0x00E0'0000);  // PendSV the lowest
  reg::store(bare::nvic_en0, 0x3);

  reg::store(stir, 0);
  barrier();
  end_line();

  asm volatile("svc #0");
  end_line();

  asm volatile("cpsid i" ::: "memory");
  reg::store(stir, 1);
  barrier();
  bare::put('m');
  asm volatile("cpsie i" ::: "memory");
  barrier();
  end_line();

  const std::uint32_t basepri = 0x40;
  asm volatile("msr basepri, %0" ::"r"(basepri) : "memory");
  reg::store(ispr0, 0x3);
  barrier();
  bare::put('m');
  asm volatile("msr basepri, %0" ::"r"(0U) : "memory");
  barrier();
  end_line();
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, NMI .. SVC parked but SVC (11), PendSV (14), SysTick parked, IRQ 0 and 1.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 9\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word svc_handler\n"
    ".word bare_spin\n"
    ".word bare_spin\n"
    ".word pendsv_handler\n"
    ".word bare_spin\n"
    ".word irq0_handler\n"
    ".word irq1_handler\n"
    ".text\n");
