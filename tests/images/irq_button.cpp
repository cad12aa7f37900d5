// The LaunchPad's switches through port F's edge interrupt: SW1 (PF4) and
// SW2 (PF0, unlocked and committed first) with their pull-ups, a falling
// edge each press. The handler toggles the red LED (PF1) and queues the
// switch; main, asleep in WFI, writes "SW1" or "SW2", LF, CR on UART0.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t port_f = 0x4002'5000;
constexpr std::uint32_t gpiois = port_f + 0x404;
constexpr std::uint32_t gpioibe = port_f + 0x408;
constexpr std::uint32_t gpioiev = port_f + 0x40C;
constexpr std::uint32_t gpioim = port_f + 0x410;
constexpr std::uint32_t gpiomis = port_f + 0x418;
constexpr std::uint32_t gpioicr = port_f + 0x41C;
constexpr std::uint32_t gpiopur = port_f + 0x510;
constexpr std::uint32_t gpiolock = port_f + 0x520;
constexpr std::uint32_t gpiocr = port_f + 0x524;
constexpr std::uint32_t unlock_key = 0x4C4F'434B;
constexpr std::uint32_t pf0 = 0x01, pf1 = 0x02, pf4 = 0x10;
constexpr std::uint32_t port_f_irq = 30;

struct Queue {
  std::uint32_t head;
  std::uint32_t tail;
  std::uint32_t switches[16];  // 1 or 2
};
volatile Queue& queue() { return *reinterpret_cast<volatile Queue*>(0x2000'0000); }

void put_text(const char* text) {
  while (*text != '\0') bare::put(static_cast<std::uint8_t>(*text++));
}

}  // namespace

extern "C" [[gnu::used]] void gpio_f_handler() {
  const auto pressed = reg::read(gpiomis);
  reg::store(gpioicr, pressed);
  auto& q = queue();
  for (std::uint32_t sw = 1; sw <= 2; ++sw) {
    if ((pressed & (sw == 1 ? pf4 : pf0)) == 0) continue;
    q.switches[q.head % 16] = sw;
    q.head = q.head + 1;
    reg::store(gpio_f::data, reg::read(gpio_f::data) ^ pf1);
  }
}

int main() {
  bare::uart0_init(8, 44);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x21);
  reg::store(gpiolock, unlock_key);
  reg::store(gpiocr, 0xFF);  // PF0 may now change
  reg::store(gpiolock, 0);
  reg::store(gpio_f::dir, pf1);
  reg::store(gpiopur, pf0 | pf4);
  reg::store(gpio_f::den, pf0 | pf1 | pf4);
  reg::store(gpiois, 0);  // edges
  reg::store(gpioibe, 0);
  reg::store(gpioiev, 0);  // falling: a press
  reg::store(gpioicr, pf0 | pf4);
  reg::store(gpioim, pf0 | pf4);
  auto& q = queue();
  q.head = 0;
  q.tail = 0;
  reg::store(bare::nvic_en0, 1U << port_f_irq);
  for (;;) {
    asm volatile("cpsid i" ::: "memory");
    if (q.head == q.tail) asm volatile("wfi");
    asm volatile("cpsie i" ::: "memory");
    while (q.tail != q.head) {
      put_text(q.switches[q.tail % 16] == 1 ? "SW1\n\r" : "SW2\n\r");
      q.tail = q.tail + 1;
    }
  }
}

// Initial SP, reset, the system exceptions 2-15 and IRQ 0-29 parked, GPIO port F (IRQ 30).
asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".rept 14 + 30\n"
    ".word bare_spin\n"
    ".endr\n"
    ".word gpio_f_handler\n"
    ".text\n");
