// UART0 on PA0 (U0Rx) and PA1 (U0Tx): 8N1, FIFOs off, blocking writes.
#include "board.h"
#include "clock_gating.h"
#include "reg.h"
#include "registers.h"

namespace {

// 16 MHz / (16 x (104 + 17/64)) = 9591 baud, 0.1 % under 9600, well inside
// what any receiver takes. The fraction 17 is kept as deployed hosts have
// always seen it, not the 11 that rounding the exact divisor would give.
constexpr std::uint32_t baud_integer = 104;
constexpr std::uint32_t baud_fraction = 17;

constexpr std::uint32_t lcrh_8n1_no_fifo = 0x60;  // WLEN = 3 (8 bits), FEN = 0
constexpr std::uint32_t ctl_enabled = 0x301;     // RXE | TXE | UARTEN
constexpr std::uint32_t ctl_uarten = 0x001;
constexpr std::uint32_t fr_busy = 0x08;
constexpr std::uint32_t gpio_unlock_key = 0x4C4F'434B;
constexpr std::uint32_t pa0_pa1 = 0x03;
constexpr std::uint32_t pctl_pa0_pa1_uart = 0x11;  // port function 1 on PA0 and PA1

}  // namespace

void UART0_Init() {
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x01);
  // Port A is gated through the legacy register; its ready bit is PRGPIO's.
  board::enable_clock(sysctl::rcgc2, sysctl::prgpio, 0x01);

  // PA0/PA1 are not protected pins, so the unlock and commit change nothing
  // on this part; they keep the sequence correct on pins that are.
  reg::store(gpio_a::lock, gpio_unlock_key);
  reg::store(gpio_a::cr, pa0_pa1);
  reg::store(gpio_a::den, pa0_pa1);
  reg::store(gpio_a::afsel, pa0_pa1);
  reg::store(gpio_a::pctl, pctl_pa0_pa1_uart);

  reg::clear_bits(uart0::ctl, ctl_uarten);
  reg::store(uart0::ibrd, baud_integer);
  reg::store(uart0::fbrd, baud_fraction);
  // The divisor latches on this write, so it must follow IBRD and FBRD.
  reg::store(uart0::lcrh, lcrh_8n1_no_fifo);
  reg::store(uart0::cc, 0);  // clock from the system clock: the 16 MHz PIOSC at reset
  reg::store(uart0::ctl, ctl_enabled);
}

void UART0_Write(std::uint8_t byte) {
  reg::store(uart0::dr, byte);
  // BUSY rises with the write and falls after the stop bit: returning then
  // means sent, not queued.
  reg::wait_until_clear(uart0::fr, fr_busy);
}
