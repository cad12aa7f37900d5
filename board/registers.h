// Addresses of every register the board code touches, in the data sheet's
// names, one per line so that each can be checked against the data sheet.
#pragma once

#include <cstdint>

namespace sysctl {
inline constexpr std::uint32_t rcgc2    = 0x400F'E108;  // legacy clock gating; bit n = GPIO port n
inline constexpr std::uint32_t rcgcgpio = 0x400F'E608;  // bit n = GPIO port n (A = 0 .. F = 5)
inline constexpr std::uint32_t rcgcuart = 0x400F'E618;  // bit 0 = UART0
inline constexpr std::uint32_t rcgcadc  = 0x400F'E638;  // bit 0 = ADC0
inline constexpr std::uint32_t prgpio   = 0x400F'EA08;  // peripheral ready, bit n = GPIO port n
inline constexpr std::uint32_t pruart   = 0x400F'EA18;  // peripheral ready, bit 0 = UART0
inline constexpr std::uint32_t pradc    = 0x400F'EA38;  // peripheral ready, bit 0 = ADC0
}  // namespace sysctl

namespace gpio_a {
inline constexpr std::uint32_t afsel = 0x4000'4420;
inline constexpr std::uint32_t den   = 0x4000'451C;
inline constexpr std::uint32_t lock  = 0x4000'4520;
inline constexpr std::uint32_t cr    = 0x4000'4524;
inline constexpr std::uint32_t pctl  = 0x4000'452C;
}  // namespace gpio_a

namespace gpio_e {
inline constexpr std::uint32_t afsel = 0x4002'4420;
inline constexpr std::uint32_t den   = 0x4002'451C;
inline constexpr std::uint32_t amsel = 0x4002'4528;
}  // namespace gpio_e

namespace gpio_f {
inline constexpr std::uint32_t data = 0x4002'53FC;  // address mask bits 9:2 all set: every pin
inline constexpr std::uint32_t dir  = 0x4002'5400;
inline constexpr std::uint32_t den  = 0x4002'551C;
}  // namespace gpio_f

namespace uart0 {
inline constexpr std::uint32_t dr   = 0x4000'C000;
inline constexpr std::uint32_t fr   = 0x4000'C018;
inline constexpr std::uint32_t ibrd = 0x4000'C024;
inline constexpr std::uint32_t fbrd = 0x4000'C028;
inline constexpr std::uint32_t lcrh = 0x4000'C02C;
inline constexpr std::uint32_t ctl  = 0x4000'C030;
inline constexpr std::uint32_t cc   = 0x4000'CFC8;
}  // namespace uart0

namespace adc0 {
inline constexpr std::uint32_t actss   = 0x4003'8000;
inline constexpr std::uint32_t ris     = 0x4003'8004;
inline constexpr std::uint32_t isc     = 0x4003'800C;
inline constexpr std::uint32_t emux    = 0x4003'8014;
inline constexpr std::uint32_t pssi    = 0x4003'8028;
inline constexpr std::uint32_t ssmux3  = 0x4003'80A0;
inline constexpr std::uint32_t ssctl3  = 0x4003'80A4;
inline constexpr std::uint32_t ssfifo3 = 0x4003'80A8;
}  // namespace adc0

namespace scb {
inline constexpr std::uint32_t cpacr = 0xE000'ED88;  // coprocessor access control (CP10/CP11: the FPU)
}  // namespace scb
