// ADC0 (0x40038000), sample sequencer 3 only: one step, a one-deep FIFO, the
// processor and always triggers, and the count asked of the analog input
// once per result the firmware reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "analog_input.h"
#include "notice_log.h"
#include "peripheral.h"
#include "register_file.h"

namespace vboard {

class Adc final : public Peripheral {
 public:
  // One conversion at the reset rate of 1 Msps (ADCPC 0x7).
  static constexpr Ticks conversion_ticks_1msps = period_of(1'000'000);

  // `pin_is_analog`: whether AIN0's pin (PE3) is routed to the converter now.
  Adc(AnalogInput& input, std::function<bool()> pin_is_analog);

  std::string_view name() const override { return "ADC0"; }
  std::string_view register_name(std::uint32_t offset) const override { return registers_.name(offset); }
  std::optional<std::uint32_t> read(std::uint32_t offset, Ticks now) override;
  bool write(std::uint32_t offset, std::uint32_t value, Ticks now) override;
  void advance(Ticks now) override;
  // When the conversion in flight completes, or never.
  Ticks next_event() const override { return conversion_end_; }

  void reset();

  // The input returned nullopt for a result the firmware read: the run is over.
  bool input_exhausted() const { return exhausted_; }
  const std::vector<Notice>& notices() const { return log_.entries(); }
  // The last result read from ADCSSFIFO3; nullopt before the first.
  std::optional<std::uint16_t> last_count() const { return last_count_; }
  // The sample time of the conversion in flight, with ADCPC's rate and ADCSAC's averaging.
  Ticks conversion_ticks() const;

  // A result was read from ADCSSFIFO3 at `time` (the read, not the conversion).
  std::function<void(std::uint16_t count, Ticks time)> on_result_read;

 private:
  // What sequencer 3's one step converts.
  enum class Source { ain0, pin_not_analog, other_input, temperature_sensor };

  bool enabled() const;
  bool always_trigger() const;
  Source source(Ticks now);
  void complete(Ticks time);
  std::uint32_t read_fifo(Ticks now);

  AnalogInput& input_;
  std::function<bool()> pin_is_analog_;
  RegisterFile<15> registers_;
  NoticeLog log_;

  Ticks conversion_end_ = never;
  bool fifo_full_ = false;
  Ticks fifo_time_ = 0;  // when the result in the FIFO was converted
  Source fifo_source_ = Source::ain0;
  std::uint32_t last_result_ = 0;  // what an empty FIFO reads again
  std::optional<std::uint16_t> last_count_;
  bool exhausted_ = false;

  bool pin_noticed_ = false;
  bool input_noticed_ = false;
  bool temperature_noticed_ = false;
  bool sequencer_noticed_ = false;
  bool trigger_noticed_ = false;
};

}  // namespace vboard
