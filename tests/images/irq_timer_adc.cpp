// Timer 0A, periodic at 100 Hz, triggers ADC0's sequencer 3 (TAOTE); the
// sequencer's interrupt queues each result and main, asleep in WFI between
// them, writes them as lines (the count, LF, CR) on UART0 at 115200.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t rcgctimer = 0x400F'E604;
constexpr std::uint32_t prtimer = 0x400F'EA04;
constexpr std::uint32_t timer0 = 0x4003'0000;
constexpr std::uint32_t gptmcfg = timer0 + 0x000;
constexpr std::uint32_t gptmtamr = timer0 + 0x004;
constexpr std::uint32_t gptmctl = timer0 + 0x00C;
constexpr std::uint32_t gptmtailr = timer0 + 0x028;
constexpr std::uint32_t adcim = 0x4003'8008;

constexpr std::uint32_t tamr_periodic = 0x2;
constexpr std::uint32_t ctl_taen_taote = 0x21;
constexpr std::uint32_t ten_ms_at_16mhz = 160'000 - 1;
constexpr std::uint32_t em3_timer = 0x5000;
constexpr std::uint32_t ss3 = 0x08;
constexpr std::uint32_t adc0_ss3_irq = 17;

// A queue from the handler to main in SRAM below the stack: the image has no static data.
struct Queue {
  std::uint32_t head;  // written by the handler only
  std::uint32_t tail;  // written by main only
  std::uint32_t counts[64];
};
volatile Queue& queue() { return *reinterpret_cast<volatile Queue*>(0x2000'0000); }

}  // namespace

extern "C" [[gnu::used]] void adc0_ss3_handler() {
  const auto count = reg::read(adc0::ssfifo3) & 0xFFF;
  reg::store(adc0::isc, ss3);
  auto& q = queue();
  q.counts[q.head % 64] = count;
  q.head = q.head + 1;
}

int main() {
  bare::uart0_init(8, 44);  // 115,108 baud from 16 MHz
  board::enable_clock(sysctl::rcgcadc, sysctl::pradc, 0x01);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x11);
  board::enable_clock(rcgctimer, prtimer, 0x01);
  reg::set_bits(gpio_e::afsel, 0x08);  // PE3 as AIN0
  reg::clear_bits(gpio_e::den, 0x08);
  reg::set_bits(gpio_e::amsel, 0x08);

  reg::store(adc0::actss, 0);
  reg::store(adc0::emux, em3_timer);
  reg::store(adc0::ssmux3, 0);
  reg::store(adc0::ssctl3, 0x06);  // END, IE
  reg::store(adcim, ss3);
  reg::store(adc0::actss, ss3);
  reg::store(bare::nvic_en0, 1U << adc0_ss3_irq);

  auto& q = queue();
  q.head = 0;
  q.tail = 0;
  reg::store(gptmctl, 0);
  reg::store(gptmcfg, 0);  // 32-bit
  reg::store(gptmtamr, tamr_periodic);
  reg::store(gptmtailr, ten_ms_at_16mhz);
  reg::store(gptmctl, ctl_taen_taote);

  for (;;) {
    // Masked, so that a result cannot slip in between the test and the
    // sleep: WFI still wakes for it, and it is taken once unmasked.
    asm volatile("cpsid i" ::: "memory");
    if (q.head == q.tail) asm volatile("wfi");
    asm volatile("cpsie i" ::: "memory");
    while (q.tail != q.head) {
      bare::put_line(q.counts[q.tail % 64]);
      q.tail = q.tail + 1;
    }
  }
}

// Initial SP, reset, the system exceptions 2-15 and IRQ 0-16 parked, ADC0 sequencer 3 (IRQ 17).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14 + 17\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word adc0_ss3_handler\n"
    ".text\n");
