// A value-change dump of the board's pins for GTKWave and sigrok: the serial
// line U0Tx (PA1), the LED pin PF1 and the count of the last conversion.
// Written as the run goes, so a long run costs file space, not memory.
//
// sigrok's VCD reader up to libsigrok 0.5.2 (Debian 12's) drops everything
// after the first vector value change, so by default the count is written as
// twelve one-bit wires adc_count[11] .. adc_count[0]; CountSignal::vector
// writes one 12-bit wire adc_count for tools that read vectors.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>

#include "output.h"
#include "peripheral.h"

namespace vboard {

class VcdWriter {
 public:
  enum class CountSignal { bits, vector };

  // Throws std::runtime_error (posix::OutputError) naming the file; a FIFO
  // waits for its reader until `stop` is requested.
  explicit VcdWriter(const std::filesystem::path& path, CountSignal layout = CountSignal::bits,
                     posix::StopSource stop = {});
  ~VcdWriter();  // without finish(): writes all it was given, to the end of the last frame
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Calls come in non-decreasing order of their first argument. A frame's bit
  // edges lie ahead of its start; a later pf1/adc_count change that falls
  // inside the frame is still written in time order. A frame that starts
  // before the previous one has ended cuts the rest of that one off.
  // Throws std::invalid_argument for an impossible frame shape or a time that
  // goes backwards.
  void uart_frame(Ticks start, std::uint8_t byte, double bit_ticks, unsigned data_bits, unsigned stop_bits);
  void pf1(Ticks time, bool level);
  void adc_count(Ticks time, std::uint16_t count);

  // Writes the changes up to `end` and `end` as the last time stamp: a frame
  // still in flight is cut off there, as the run left it. Further calls are
  // ignored. Throws std::runtime_error (posix::OutputError) if the file could
  // not be written; that may come from any call, as the text is written in
  // large pieces as it goes.
  void finish(Ticks end);

 private:
  using Micros = std::uint64_t;  // the dump's timescale
  enum Id : unsigned { u0tx, pf1_pin, count, signal_count };
  struct Edge {
    Micros time;
    bool level;
  };

  void set(Id id, Micros time, std::uint32_t value);
  void flush_edges_until(Micros time);
  void commit();  // writes the values changed at now_
  void write_count(std::uint32_t before, std::uint32_t after);
  void check_order(Micros time) const;
  void finish_at(Micros end);
  void write_out(bool all);  // the text gathered in out_, once it is large or `all`

  std::filesystem::path path_;
  CountSignal layout_;
  std::optional<posix::Output> file_;
  std::ostringstream out_;  // not yet written to file_
  Micros now_ = 0;      // of the changes being gathered
  Micros stamped_ = 0;  // the last time stamp in the file
  Micros frame_end_ = 0;
  std::array<std::uint32_t, signal_count> written_{};
  std::array<std::uint32_t, signal_count> value_{};
  std::deque<Edge> edges_;  // of the frame in flight, at most one frame's worth
  bool finished_ = false;
};

}  // namespace vboard
