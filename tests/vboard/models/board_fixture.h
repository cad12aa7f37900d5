// A Board over a fake analog input, driven by bus address at a virtual time
// that only moves forward, as the CPU would drive it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "board.h"
#include "board/registers.h"

namespace models_test {

using vboard::Access;
using vboard::Ticks;

// Test times count clocks of the 16 MHz system clock after reset.
inline constexpr Ticks operator""_clk(unsigned long long clocks) { return clocks * vboard::piosc_period; }

// Register addresses from the firmware's own list, or written out where the
// firmware does not use the register, never taken from the models: a wrong
// base or offset in a model shows, and so does a model that disagrees with
// the addresses the firmware uses.
inline constexpr std::uint32_t RCGC2 = sysctl::rcgc2;
inline constexpr std::uint32_t RCGCGPIO = sysctl::rcgcgpio;
inline constexpr std::uint32_t RCGCUART = sysctl::rcgcuart;
inline constexpr std::uint32_t RCGCADC = sysctl::rcgcadc;
inline constexpr std::uint32_t PRGPIO = sysctl::prgpio;
inline constexpr std::uint32_t PRUART = sysctl::pruart;
inline constexpr std::uint32_t PRADC = sysctl::pradc;

inline constexpr std::uint32_t sysctl_base = 0x400F'E000;
inline constexpr std::uint32_t RIS = sysctl_base + 0x050;
inline constexpr std::uint32_t IMC = sysctl_base + 0x054;
inline constexpr std::uint32_t MISC = sysctl_base + 0x058;
inline constexpr std::uint32_t RCC = sysctl_base + 0x060;
inline constexpr std::uint32_t GPIOHBCTL = sysctl_base + 0x06C;
inline constexpr std::uint32_t RCC2 = sysctl_base + 0x070;
inline constexpr std::uint32_t RCGC0 = sysctl_base + 0x100;
inline constexpr std::uint32_t RCGC1 = sysctl_base + 0x104;
inline constexpr std::uint32_t PLLSTAT = sysctl_base + 0x168;
inline constexpr std::uint32_t RCGCTIMER = sysctl_base + 0x604;
inline constexpr std::uint32_t PRTIMER = sysctl_base + 0xA04;
inline constexpr std::uint32_t PLLLRIS = 1U << 6;

inline constexpr std::uint32_t timer_base(unsigned n) { return 0x4003'0000 + n * 0x1000; }
inline constexpr std::uint32_t GPTMCFG = 0x000, GPTMTAMR = 0x004, GPTMTBMR = 0x008, GPTMCTL = 0x00C, GPTMIMR = 0x018,
                               GPTMRIS = 0x01C, GPTMMIS = 0x020, GPTMICR = 0x024, GPTMTAILR = 0x028, GPTMTBILR = 0x02C,
                               GPTMTAMATCHR = 0x030, GPTMTBMATCHR = 0x034, GPTMTAPR = 0x038, GPTMTBPR = 0x03C,
                               GPTMTAR = 0x048, GPTMTBR = 0x04C, GPTMTAV = 0x050, GPTMTBV = 0x054;

inline constexpr std::uint32_t port_a = 0x4000'4000;
inline constexpr std::uint32_t port_b = 0x4000'5000;
inline constexpr std::uint32_t port_c = 0x4000'6000;
inline constexpr std::uint32_t port_d = 0x4000'7000;
inline constexpr std::uint32_t port_e = 0x4002'4000;
inline constexpr std::uint32_t port_f = 0x4002'5000;
inline constexpr std::uint32_t GPIODATA_all = 0x3FC;  // offsets within a port
inline constexpr std::uint32_t GPIODIR = 0x400;
inline constexpr std::uint32_t GPIOIS = 0x404;
inline constexpr std::uint32_t GPIOIBE = 0x408;
inline constexpr std::uint32_t GPIOIEV = 0x40C;
inline constexpr std::uint32_t GPIOIM = 0x410;
inline constexpr std::uint32_t GPIORIS = 0x414;
inline constexpr std::uint32_t GPIOMIS = 0x418;
inline constexpr std::uint32_t GPIOICR = 0x41C;
inline constexpr std::uint32_t GPIOODR = 0x50C;
inline constexpr std::uint32_t GPIOAFSEL = 0x420;
inline constexpr std::uint32_t GPIODR2R = 0x500;
inline constexpr std::uint32_t GPIODR8R = 0x508;
inline constexpr std::uint32_t GPIOPUR = 0x510;
inline constexpr std::uint32_t GPIOPDR = 0x514;
inline constexpr std::uint32_t GPIODEN = 0x51C;
inline constexpr std::uint32_t GPIOLOCK = 0x520;
inline constexpr std::uint32_t GPIOCR = 0x524;
inline constexpr std::uint32_t GPIOAMSEL = 0x528;
inline constexpr std::uint32_t GPIOPCTL = 0x52C;
inline constexpr std::uint32_t GPIOADCCTL = 0x530;
inline constexpr std::uint32_t unlock_key = 0x4C4F'434B;

inline constexpr std::uint32_t UARTDR = uart0::dr;
inline constexpr std::uint32_t UARTRSR = 0x4000'C004;
inline constexpr std::uint32_t UARTFR = uart0::fr;
inline constexpr std::uint32_t UARTIBRD = uart0::ibrd;
inline constexpr std::uint32_t UARTFBRD = uart0::fbrd;
inline constexpr std::uint32_t UARTLCRH = uart0::lcrh;
inline constexpr std::uint32_t UARTCTL = uart0::ctl;
inline constexpr std::uint32_t UARTRIS = 0x4000'C03C;
inline constexpr std::uint32_t UARTICR = 0x4000'C044;
inline constexpr std::uint32_t FR_BUSY = 0x08, FR_RXFE = 0x10, FR_TXFF = 0x20, FR_RXFF = 0x40, FR_TXFE = 0x80;

inline constexpr std::uint32_t ADCACTSS = adc0::actss;
inline constexpr std::uint32_t ADCRIS = adc0::ris;
inline constexpr std::uint32_t ADCIM = 0x4003'8008;
inline constexpr std::uint32_t ADCISC = adc0::isc;
inline constexpr std::uint32_t ADCOSTAT = 0x4003'8010;
inline constexpr std::uint32_t ADCEMUX = adc0::emux;
inline constexpr std::uint32_t ADCUSTAT = 0x4003'8018;
inline constexpr std::uint32_t ADCPSSI = adc0::pssi;
inline constexpr std::uint32_t ADCSSMUX3 = adc0::ssmux3;
inline constexpr std::uint32_t ADCSSCTL3 = adc0::ssctl3;
inline constexpr std::uint32_t ADCSSFIFO3 = adc0::ssfifo3;
inline constexpr std::uint32_t ADCSSFSTAT3 = 0x4003'80AC;

inline constexpr std::uint32_t CPACR = scb::cpacr;

// Counts from a list, recording when each was asked for.
class FakeAnalogInput : public vboard::AnalogInput {
 public:
  std::vector<std::uint16_t> counts;
  std::vector<Ticks> asked_at;

  std::optional<std::uint16_t> sample(Ticks time) override {
    asked_at.push_back(time);
    if (asked_at.size() > counts.size()) return std::nullopt;
    return counts[asked_at.size() - 1];
  }
};

// The interrupt lines' levels as the controller sees them.
class RecordingInterrupts : public vboard::InterruptController {
 public:
  std::array<bool, vboard::irq_count> level{};
  std::vector<unsigned> raised;  // each rise, in order

  void set_irq_level(unsigned irq, bool high) override {
    if (high && !level.at(irq)) raised.push_back(irq);
    level.at(irq) = high;
  }
  void pend_exception(unsigned) override {}
};

class BoardTest : public ::testing::Test {
 protected:
  FakeAnalogInput input;
  RecordingInterrupts interrupts;
  vboard::Board board{input, &interrupts};
  Ticks now = 0;

  // Moves the clock forward and runs the board's events up to it.
  void at(Ticks t) {
    ASSERT_GE(t, now) << "virtual time only moves forward";
    now = t;
    board.advance(now);
  }
  void after(Ticks ticks) { at(now + ticks); }

  Access access_read(std::uint32_t address) { return board.bus().read(address, now); }

  std::uint32_t read(std::uint32_t address) {
    const auto a = board.bus().read(address, now);
    EXPECT_EQ(a.result, Access::Result::ok) << "read of 0x" << std::hex << address << " (" << a.register_name << ")";
    return a.value;
  }

  void write(std::uint32_t address, std::uint32_t value) {
    const auto a = board.bus().write(address, value, now);
    EXPECT_EQ(a.result, Access::Result::ok) << "write of 0x" << std::hex << address << " (" << a.register_name << ")";
  }

  // Every gated module on, and past its three-clock gap.
  void enable_clocks() {
    write(RCGCGPIO, 0x3F);
    write(RCGCUART, 0xFF);
    write(RCGCADC, 0x03);
    after(vboard::SystemControl::ready_delay);
  }
};

}  // namespace models_test
