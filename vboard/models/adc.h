// ADC0 and ADC1 (0x40038000, 0x40039000): one converter shared by four
// sample sequencers with FIFOs 8, 4, 4 and 1 deep, each running its steps
// (ADCSSMUXn/ADCSSCTLn) on its trigger (processor, timer, GPIO, always) by
// ADCSSPRI priority, with hardware averaging, the internal temperature
// sensor, and the sequencer interrupts. A step takes 16 clocks of the ADC
// clock (ADCCC) at 1 Msps. The analog input is asked for a count once per
// result the firmware reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analog_input.h"
#include "interrupts.h"
#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"
#include "scheduler.h"

namespace vboard {

class Adc final : public Peripheral {
 public:
  static constexpr unsigned count = 2;
  static constexpr unsigned sequencers = 4;
  static constexpr std::uint32_t base(unsigned index) { return 0x4003'8000 + index * 0x1000; }
  // The interrupt lines of sequencers 0..3.
  static constexpr std::array<std::array<unsigned, sequencers>, count> irqs{{{14, 15, 16, 17}, {48, 49, 50, 51}}};
  static constexpr std::array<unsigned, sequencers> fifo_depths{8, 4, 4, 1};

  // The pins of AIN0..AIN11.
  struct Pin {
    char port;
    unsigned pin;
  };
  static constexpr std::array<Pin, AnalogInput::channels> ain_pins{{{'E', 3}, {'E', 2}, {'E', 1}, {'E', 0},
                                                                     {'D', 3}, {'D', 2}, {'D', 1}, {'D', 0},
                                                                     {'E', 5}, {'E', 4}, {'B', 4}, {'B', 5}}};

  // One sample at ADCPC's 1 Msps (0x7, the reset rate) takes 16 clocks of the
  // ADC clock: 1 us at the 16 MHz that the rates assume.
  static constexpr unsigned clocks_per_sample_1msps = 16;
  // The temperature sensor at 25 °C: the data sheet's TEMP = 147.5 -
  // (75 x (VREFP - VREFN) x ADCCODE) / 4096 with VREFP - VREFN = 3.3 V
  // gives ADCCODE = 122.5 x 4096 / 247.5 = 2027.
  static constexpr std::uint16_t temperature_count = 2027;
  // The channel on_result_read names for a temperature-sensor result.
  static constexpr unsigned temperature_channel = AnalogInput::channels;

  // `index` 0 or 1 (std::invalid_argument otherwise). `pin_is_analog(ain)`:
  // whether AINn's pin is routed to the converter now. `system_clock_source()`:
  // the period of the clock ADCCC CS = 0 selects now (system control's PLL ÷ 25,
  // or the system clock with the PLL bypassed); unset, the 16 MHz PIOSC's.
  Adc(unsigned index, Scheduler& scheduler, AnalogInput& input, std::function<bool(unsigned ain)> pin_is_analog,
      std::array<InterruptLine, sequencers> lines = {}, std::function<Ticks()> system_clock_source = {});

  using Peripheral::read;
  using Peripheral::write;
  std::string_view name() const override { return name_; }
  std::string_view register_name(std::uint32_t offset) const override;
  std::vector<Register> registers() const override { return {registers_.table().begin(), registers_.table().end()}; }
  ReadValue read(std::uint32_t offset, Ticks now) override;
  bool steady_read(std::uint32_t offset, std::uint32_t value) const override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;

  void reset();

  // Trigger inputs: a timer's ADC trigger (TnOTE) and a GPIO port's
  // (GPIOADCCTL). Each starts every enabled sequencer whose ADCEMUX field selects it.
  void timer_trigger(Ticks now);
  void gpio_trigger(Ticks now);

  // The input returned nullopt for a result the firmware read: the run is over.
  bool input_exhausted() const { return exhausted_; }
  const std::vector<Notice>& notices() const { return log_.entries(); }
  // The last result read from any FIFO; nullopt before the first.
  std::optional<std::uint16_t> last_count() const { return last_count_; }
  // The ADC clock ADCCC selects now: CS = 0's source, or the PIOSC (CS = 1).
  Ticks clock_period() const;
  // One step's time, in clocks of the ADC clock at ADCPC's rate, with ADCSAC's averaging.
  Ticks conversion_ticks() const;

  // A result was read from a FIFO at `time` (the read, not the conversion):
  // its channel (AIN number, or temperature_channel) and count.
  std::function<void(unsigned channel, std::uint16_t count, Ticks time)> on_result_read;

 private:
  enum class Source : std::uint8_t { ain, pin_not_analog, undriven, no_channel, temperature_sensor };
  struct Result {
    Ticks time = 0;  // of the conversion
    Source source = Source::ain;
    std::uint8_t channel = 0;
  };
  struct Sequencer {
    std::array<Result, 8> fifo{};
    unsigned head = 0;  // the next to read
    unsigned size = 0;
    bool held = false;     // always-triggered, stopped by an overflow until the FIFO is read
  };
  enum Trigger : std::uint32_t { processor = 0x0, gpio = 0x4, timer = 0x5, always = 0xF };

  bool enabled(unsigned s) const;
  std::uint32_t trigger(unsigned s) const;
  void check_trigger(unsigned s, Ticks now);
  void start_next(Ticks now);
  void step_done(Ticks time);
  Source source(unsigned channel, Ticks now);
  std::uint32_t read_fifo(unsigned s, Ticks now);
  std::uint32_t fifo_status(unsigned s) const;
  void update_lines();
  void set_lines(std::uint32_t flagged);
  [[gnu::cold]] void notice_clock(Ticks now);

  std::string name_;
  AnalogInput& input_;
  std::function<bool(unsigned)> pin_is_analog_;
  std::function<Ticks()> system_clock_source_;
  std::array<InterruptLine, sequencers> lines_;
  std::uint32_t flagged_ = 0;  // ADCRIS & ADCIM as the lines show it
  RegisterFile<39> registers_;
  NoticeLog log_;
  Event conversion_;
  std::array<Sequencer, sequencers> sequencers_{};
  std::uint32_t pending_ = 0;  // bit n: sequencer n triggered, waiting for the converter
  int active_ = -1;  // the sequencer whose step is converting
  unsigned step_ = 0;
  std::uint32_t last_result_ = 0;  // what an empty FIFO reads again
  std::optional<std::uint16_t> last_count_;
  bool exhausted_ = false;

  std::uint32_t pin_noticed_ = 0;  // bit n: AINn
  std::uint32_t undriven_noticed_ = 0;
  bool channel_noticed_ = false;
  bool trigger_noticed_ = false;
  bool priority_noticed_ = false;
  bool sync_noticed_ = false;
  bool differential_noticed_ = false;
  bool comparator_noticed_ = false;
  bool end_noticed_ = false;
  bool clock_noticed_ = false;
  bool clock_source_noticed_ = false;
};

}  // namespace vboard
