#include "board.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace vboard {

namespace {

// Where UARTn's receive and transmit lines can come out, with their GPIOPCTL codes.
struct UartPin {
  char port;
  unsigned pin;
  unsigned function;
};
struct UartPins {
  UartPin rx[2];
  UartPin tx[2];
  unsigned count;  // of alternatives
};
constexpr std::array<UartPins, Uart::count> uart_pins{{
    {{{'A', 0, 1}}, {{'A', 1, 1}}, 1},
    {{{'B', 0, 1}, {'C', 4, 2}}, {{'B', 1, 1}, {'C', 5, 2}}, 2},
    {{{'D', 6, 1}}, {{'D', 7, 1}}, 1},
    {{{'C', 6, 1}}, {{'C', 7, 1}}, 1},
    {{{'C', 4, 1}}, {{'C', 5, 1}}, 1},
    {{{'E', 4, 1}}, {{'E', 5, 1}}, 1},
    {{{'D', 4, 1}}, {{'D', 5, 1}}, 1},
    {{{'E', 0, 1}}, {{'E', 1, 1}}, 1},
}};

constexpr unsigned system_control_irq = 28;

// The part's other modules, by the data sheet's memory map: each a 4 KiB
// block the board does not model. Addresses outside these and the modelled
// blocks are reserved: an access there is a bus fault, as on the chip.
struct ModuleBlock {
  std::uint32_t base;
  std::string_view name;
  std::string_view what;
};
constexpr ModuleBlock unmodelled_blocks[] = {
    {0x4000'0000, "WDT0", "watchdog timer 0"},
    {0x4000'1000, "WDT1", "watchdog timer 1"},
    {0x4000'8000, "SSI0", "synchronous serial interface 0"},
    {0x4000'9000, "SSI1", "synchronous serial interface 1"},
    {0x4000'A000, "SSI2", "synchronous serial interface 2"},
    {0x4000'B000, "SSI3", "synchronous serial interface 3"},
    {0x4002'0000, "I2C0", "I2C 0"},
    {0x4002'1000, "I2C1", "I2C 1"},
    {0x4002'2000, "I2C2", "I2C 2"},
    {0x4002'3000, "I2C3", "I2C 3"},
    {0x4002'8000, "PWM0", "PWM module 0"},
    {0x4002'9000, "PWM1", "PWM module 1"},
    {0x4002'C000, "QEI0", "quadrature encoder interface 0"},
    {0x4002'D000, "QEI1", "quadrature encoder interface 1"},
    {0x4003'6000, "WTIMER0", "32/64-bit wide timer 0"},
    {0x4003'7000, "WTIMER1", "32/64-bit wide timer 1"},
    {0x4003'C000, "ACMP", "analog comparators"},
    {0x4004'0000, "CAN0", "CAN controller 0"},
    {0x4004'1000, "CAN1", "CAN controller 1"},
    {0x4004'C000, "WTIMER2", "32/64-bit wide timer 2"},
    {0x4004'D000, "WTIMER3", "32/64-bit wide timer 3"},
    {0x4004'E000, "WTIMER4", "32/64-bit wide timer 4"},
    {0x4004'F000, "WTIMER5", "32/64-bit wide timer 5"},
    {0x4005'0000, "USB", "USB controller"},
    {0x400A'F000, "EEPROM", "EEPROM and key locker"},
    {0x400F'9000, "SYSEXC", "system exception module"},
    {0x400F'C000, "HIB", "hibernation module"},
    {0x400F'D000, "FLASH", "flash memory control"},
    {0x400F'F000, "UDMA", "micro direct memory access"},
};

bool routed(const Gpio& port, unsigned pin, unsigned function) {
  return port.digital_enabled(pin) && port.alternate_function(pin) == function;
}

bool routed(const Board& board, const UartPin (&pins)[2], unsigned count) {
  return std::any_of(pins, pins + count, [&](const UartPin& p) { return routed(board.port(p.port), p.pin, p.function); });
}

std::array<InterruptLine, Adc::sequencers> adc_lines(InterruptController& controller, unsigned adc) {
  std::array<InterruptLine, Adc::sequencers> lines;
  for (unsigned s = 0; s < Adc::sequencers; ++s) lines[s] = InterruptLine(controller, Adc::irqs[adc][s]);
  return lines;
}

}  // namespace

Board::Board(AnalogInput& input, InterruptController* interrupts)
    : interrupts_(interrupts != nullptr ? *interrupts : nvic_),
      system_control_(scheduler_, InterruptLine(interrupts_, system_control_irq)),
      ports_{{Gpio('A', InterruptLine(interrupts_, gpio_irqs[0])), Gpio('B', InterruptLine(interrupts_, gpio_irqs[1])),
              Gpio('C', InterruptLine(interrupts_, gpio_irqs[2])), Gpio('D', InterruptLine(interrupts_, gpio_irqs[3])),
              Gpio('E', InterruptLine(interrupts_, gpio_irqs[4])), Gpio('F', InterruptLine(interrupts_, gpio_irqs[5]))}},
      uarts_{{Uart(0, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[0])),
              Uart(1, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[1])),
              Uart(2, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[2])),
              Uart(3, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[3])),
              Uart(4, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[4])),
              Uart(5, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[5])),
              Uart(6, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[6])),
              Uart(7, scheduler_, system_control_, InterruptLine(interrupts_, Uart::irqs[7]))}},
      adcs_{{Adc(0, scheduler_, input, [this](unsigned ain) { return ain_is_analog(ain); }, adc_lines(interrupts_, 0),
                 [this] { return system_control_.adc_clock_period(); }),
             Adc(1, scheduler_, input, [this](unsigned ain) { return ain_is_analog(ain); }, adc_lines(interrupts_, 1),
                 [this] { return system_control_.adc_clock_period(); })}},
      timers_{{Timer(0, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[0]),
                     InterruptLine(interrupts_, Timer::irq_b[0])),
               Timer(1, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[1]),
                     InterruptLine(interrupts_, Timer::irq_b[1])),
               Timer(2, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[2]),
                     InterruptLine(interrupts_, Timer::irq_b[2])),
               Timer(3, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[3]),
                     InterruptLine(interrupts_, Timer::irq_b[3])),
               Timer(4, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[4]),
                     InterruptLine(interrupts_, Timer::irq_b[4])),
               Timer(5, scheduler_, system_control_, InterruptLine(interrupts_, Timer::irq_a[5]),
                     InterruptLine(interrupts_, Timer::irq_b[5]))}},
      scs_(nvic_),
      systick_(scheduler_, system_control_, interrupts_),
      dwt_(system_control_),
      bus_(system_control_) {
  for (unsigned n = 0; n < ports_.size(); ++n) {
    auto& port = ports_[n];
    bus_.attach(Gpio::apb_bases[n], block_size, port, gpio_module(n));
    bus_.attach(Gpio::ahb_base(n), block_size, port.ahb(), gpio_module(n));
    port.set_aperture_select([this, n] { return (system_control_.gpio_ahb_ports() >> n & 1U) != 0; });
    port.on_adc_trigger = [this](Ticks now) {
      for (auto& adc : adcs_) adc.gpio_trigger(now);
    };
  }
  for (unsigned n = 0; n < uarts_.size(); ++n) bus_.attach(Uart::base(n), block_size, uarts_[n], uart_module(n));
  for (unsigned n = 0; n < adcs_.size(); ++n) bus_.attach(Adc::base(n), block_size, adcs_[n], adc_module(n));
  for (unsigned n = 0; n < timers_.size(); ++n) {
    bus_.attach(Timer::base(n), Timer::block_size, timers_[n], timer_module(n));
    // Any timer's ADC trigger (TnOTE) reaches both converters.
    timers_[n].adc_trigger = [this](Ticks now) {
      for (auto& adc : adcs_) adc.timer_trigger(now);
    };
    // Timer 1 follows timer 0 in the daisy chain, and so on; timer 5 ends the chain the board has.
    if (n + 1 < timers_.size()) timers_[n].next_in_chain = [this, n](Ticks when) { timers_[n + 1].daisy_trigger(when); };
  }
  bus_.attach(system_control_base, block_size, system_control_, std::nullopt);
  // The system control space: SysTick's 16 bytes and the NVIC's banks inside the SCB's block.
  bus_.attach(scs_base, systick_offset, scs_, std::nullopt);
  bus_.attach(SysTick::base, SysTick::size, systick_, std::nullopt);
  bus_.attach(scs_base + systick_offset + SysTick::size, nvic_offset - systick_offset - SysTick::size, scs_,
              std::nullopt, systick_offset + SysTick::size);
  bus_.attach(scs_base + nvic_offset, nvic_size, nvic_, std::nullopt, nvic_offset);
  bus_.attach(scs_base + nvic_offset + nvic_size, block_size - nvic_offset - nvic_size, scs_, std::nullopt,
              nvic_offset + nvic_size);
  bus_.attach(Itm::base, Itm::size, itm_, std::nullopt);
  bus_.attach(Dwt::base, Dwt::size, dwt_, std::nullopt);
  bus_.attach(Fpb::base, Fpb::size, fpb_, std::nullopt);
  bus_.attach(Tpiu::base, Tpiu::size, tpiu_, std::nullopt);
  scs_.on_trace_enable = [this](bool enabled, Ticks now) {
    dwt_.set_trace_enabled(enabled, now);
    itm_.set_trace_enabled(enabled);
  };
  // Last: the bus looks through its regions in order, and these are rarely hit.
  unmodelled_.reserve(std::size(unmodelled_blocks));
  for (const auto& block : unmodelled_blocks) {
    bus_.attach(block.base, block_size, unmodelled_.emplace_back(block.name, block.what, block.base), std::nullopt);
  }
}

bool Board::ain_is_analog(unsigned ain) const {
  const auto& pin = Adc::ain_pins.at(ain);
  return port(pin.port).is_analog(pin.pin);
}

std::vector<Notice> Board::notices() const {
  std::vector<Notice> all;
  const auto take = [&all](const std::vector<Notice>& log) { all.insert(all.end(), log.begin(), log.end()); };
  take(system_control_.notices());
  for (const auto& port : ports_) take(port.notices());
  for (const auto& uart : uarts_) take(uart.notices());
  for (const auto& adc : adcs_) take(adc.notices());
  for (const auto& timer : timers_) take(timer.notices());
  take(scs_.notices());
  take(dwt_.notices());
  take(itm_.notices());
  take(tpiu_.notices());
  take(fpb_.notices());
  for (const auto& module : unmodelled_) take(module.notices());
  std::stable_sort(all.begin(), all.end(), [](const Notice& a, const Notice& b) { return a.time < b.time; });
  return all;
}

void Board::reset() {
  system_control_.reset();
  for (auto& port : ports_) port.reset();
  for (auto& uart : uarts_) uart.reset();
  for (auto& adc : adcs_) adc.reset();
  for (auto& timer : timers_) timer.reset();
  scs_.reset();
  systick_.reset();
  dwt_.reset();
  itm_.reset();
  tpiu_.reset();
  fpb_.reset();
  nvic_.reset();
}

bool Board::uart_tx_routed(unsigned index) const {
  const auto& pins = uart_pins.at(index);
  return routed(*this, pins.tx, pins.count);
}

bool Board::uart_rx_routed(unsigned index) const {
  const auto& pins = uart_pins.at(index);
  return routed(*this, pins.rx, pins.count);
}

}  // namespace vboard
