// BASEPRI keeps only the priority bits the chip implements (7:5), and
// BASEPRI_MAX writes only a value that raises the priority; ICSR.VECTPENDING
// shows a pending IRQ that BASEPRI or FAULTMASK masks as nothing, one that
// PRIMASK masks as itself. IRQ 0 (priority 0x20) writes "I". The lines are:
//   0, I, 1      BASEPRI 0x10 reads 0 and masks nothing: IRQ 0 taken at once
//   64, 64, 32, 32   BASEPRI 0x40, then BASEPRI_MAX 0x50 (no higher), 0x30
//                    (0x20: higher), 0x10 (0: no write)
//   0, 0, 16     VECTPENDING with IRQ 0 pending under BASEPRI 0x20, under
//                FAULTMASK, under PRIMASK (IRQ 0 is exception 16)
//   I            taken once all are clear
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t ispr0 = 0xE000'E200;
constexpr std::uint32_t ipr0 = 0xE000'E400;
constexpr std::uint32_t icsr = 0xE000'ED04;

// Above the stack (0x20001000 down): how often IRQ 0 ran.
volatile std::uint32_t& taken = *reinterpret_cast<volatile std::uint32_t*>(0x2000'1000);

void barrier() { asm volatile("dsb\n isb" ::: "memory"); }

std::uint32_t basepri() {
  std::uint32_t v = 0;
  asm volatile("mrs %0, basepri" : "=r"(v));
  return v;
}

void set_basepri(std::uint32_t v) { asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }
void set_basepri_max(std::uint32_t v) { asm volatile("msr basepri_max, %0" ::"r"(v) : "memory"); }
std::uint32_t vectpending() { return (reg::read(icsr) >> 12) & 0x1FFU; }

}  // namespace

extern "C" [[gnu::used]] void irq0_handler() {
  bare::put('I');
  bare::put('\n');
  bare::put('\r');
  taken = taken + 1;
}

int main() {
  taken = 0;
  bare::uart0_init(104, 17);
  reg::store(ipr0, 0x20);
  reg::store(bare::nvic_en0, 1U);
  set_basepri(0x10);
  bare::put_line(basepri());
  reg::store(ispr0, 1U);
  barrier();
  bare::put_line(taken);

  set_basepri(0x40);
  bare::put_line(basepri());
  set_basepri_max(0x50);
  bare::put_line(basepri());
  set_basepri_max(0x30);
  bare::put_line(basepri());
  set_basepri_max(0x10);
  bare::put_line(basepri());

  set_basepri(0x20);
  reg::store(ispr0, 1U);
  barrier();
  bare::put_line(vectpending());
  asm volatile("cpsid f" ::: "memory");
  set_basepri(0);
  bare::put_line(vectpending());
  asm volatile("cpsid i\n cpsie f" ::: "memory");
  bare::put_line(vectpending());
  asm volatile("cpsie i" ::: "memory");
  barrier();
  for (;;) asm volatile("wfi");
}

// Initial SP, reset, 14 system exceptions parked, IRQ 0.
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word irq0_handler\n"
    ".text\n");
