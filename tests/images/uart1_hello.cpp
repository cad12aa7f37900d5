// UART1 on PB0/PB1 (port function 1) at 115200 writes "UART1", LF, CR by
// polling, then UART0 does the same; then every byte UART1 receives is
// written on UART0.
#include <cstdint>

#include "bare_uart0.h"

namespace {

constexpr std::uint32_t uart1 = 0x4000'D000;
constexpr std::uint32_t port_b = 0x4000'5000;

void put1(std::uint8_t byte) {
  reg::wait_until_clear(uart1 + 0x018, bare::fr_txff);
  reg::store(uart1 + 0x000, byte);
}

}  // namespace

int main() {
  bare::uart0_init(8, 44);
  board::enable_clock(sysctl::rcgcuart, sysctl::pruart, 0x03);
  board::enable_clock(sysctl::rcgcgpio, sysctl::prgpio, 0x03);
  reg::store(port_b + 0x51C, 0x03);  // GPIODEN
  reg::store(port_b + 0x420, 0x03);  // GPIOAFSEL
  reg::store(port_b + 0x52C, 0x11);  // GPIOPCTL: U1Rx, U1Tx
  reg::store(uart1 + 0x030, 0);
  reg::store(uart1 + 0x024, 8);
  reg::store(uart1 + 0x028, 44);
  reg::store(uart1 + 0x02C, bare::lcrh_8n1_fifo);
  reg::store(uart1 + 0x030, 0x301);
  for (const char c : "UART1\n\r") {
    if (c != '\0') put1(static_cast<std::uint8_t>(c));
  }
  for (const char c : "UART0\n\r") {
    if (c != '\0') bare::put(static_cast<std::uint8_t>(c));
  }
  for (;;) {
    reg::wait_until_clear(uart1 + 0x018, 0x10);  // RXFE
    bare::put(static_cast<std::uint8_t>(reg::read(uart1 + 0x000)));
  }
}

asm(".section .isr_vector, \"a\"\n"
    ".word 0x20001000\n"
    ".word bare_reset\n"
    ".text\n");
