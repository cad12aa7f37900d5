// The registers this firmware touches, at the data sheet's addresses, and the
// one way it reaches them: a volatile word at a fixed address.
#pragma once

#include <cstdint>

namespace reg {

inline volatile std::uint32_t& at(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}
inline std::uint32_t read(std::uint32_t address) { return at(address); }
inline void write(std::uint32_t address, std::uint32_t value) { at(address) = value; }
inline void set_bits(std::uint32_t address, std::uint32_t bits) { at(address) = at(address) | bits; }
inline void clear_bits(std::uint32_t address, std::uint32_t bits) { at(address) = at(address) & ~bits; }

}  // namespace reg

namespace sysctl {
inline constexpr std::uint32_t rcgcgpio = 0x400F'E608;  // bit n: GPIO port n's clock (A = 0 .. F = 5)
inline constexpr std::uint32_t rcgcuart = 0x400F'E618;  // bit n: UARTn's clock
inline constexpr std::uint32_t prgpio = 0x400F'EA08;    // bit n: port n can be accessed
inline constexpr std::uint32_t pruart = 0x400F'EA18;    // bit n: UARTn can be accessed
}  // namespace sysctl

// A GPIO port's registers on its APB aperture.
namespace gpio {
inline constexpr std::uint32_t port_a = 0x4000'4000;
inline constexpr std::uint32_t port_f = 0x4002'5000;
inline constexpr std::uint32_t data_all = 0x3FC;  // GPIODATA with every address-mask bit set: all eight pins
inline constexpr std::uint32_t dir = 0x400;
inline constexpr std::uint32_t afsel = 0x420;
inline constexpr std::uint32_t den = 0x51C;
inline constexpr std::uint32_t pctl = 0x52C;
}  // namespace gpio

namespace uart0 {
inline constexpr std::uint32_t base = 0x4000'C000;
inline constexpr std::uint32_t dr = base + 0x000;
inline constexpr std::uint32_t fr = base + 0x018;
inline constexpr std::uint32_t ibrd = base + 0x024;
inline constexpr std::uint32_t fbrd = base + 0x028;
inline constexpr std::uint32_t lcrh = base + 0x02C;
inline constexpr std::uint32_t ctl = base + 0x030;
inline constexpr std::uint32_t cc = base + 0xFC8;
inline constexpr std::uint32_t fr_txff = 1U << 5;  // transmit FIFO full
}  // namespace uart0

// The core's own: SysTick and the coprocessor access control register.
namespace core {
inline constexpr std::uint32_t stctrl = 0xE000'E010;
inline constexpr std::uint32_t streload = 0xE000'E014;
inline constexpr std::uint32_t stcurrent = 0xE000'E018;
inline constexpr std::uint32_t cpacr = 0xE000'ED88;
}  // namespace core
