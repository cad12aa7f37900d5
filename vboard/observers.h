// What the run shows of itself, fed by the machine's events and never
// reaching back into it: the diagnostics as they are raised, every
// peripheral access (the trace), the pins as they change, and the
// value-change dump (pins, U0Tx's frames, the frames every UART receives,
// each channel's count).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "exit_codes.h"
#include "pins.h"
#include "output.h"
#include "trace.h"
#include "virtual_time.h"

namespace vboard {

class BoardDump;

struct Diagnostic {
  enum class Severity { fault, warning, notice };
  Severity severity = Severity::fault;
  ExitCode code = ExitCode::ok;  // of a fault
  Ticks time = 0;
  std::string text;  // one line: "clock off: UART0 UARTCTL (0x4000c030) read ..., PC 0x..., t=... s"
  std::uint64_t repeats = 0;  // the same again (but for its time) after this one
  Ticks last = 0;             // when it came last
};

class Observers {
 public:
  struct Listeners {
    bool keep_accesses = false;                          // in accesses()
    std::function<void(const AccessRecord&)> on_access;  // each peripheral access as it happens
    std::function<void(const Diagnostic&)> on_diagnostic;
    std::function<void(PinId, PinLevel, Ticks)> on_pin;  // each pin that shows a new level
  };

  // Opens the dump, if asked for (std::runtime_error if it cannot be written).
  Observers(const Board& board, Listeners listeners, const std::optional<std::filesystem::path>& vcd,
            posix::StopSource stop);
  ~Observers();
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;

  // Someone takes every access: only then is one named and recorded.
  bool tracing() const { return tracing_; }
  void access(const AccessRecord& record);
  const std::vector<AccessRecord>& accesses() const { return accesses_; }

  // Faults, warnings and the models' notices, each once, in the order
  // raised. One that comes again but for its time (a fault handler that
  // returns to the fault) is counted, not kept again; past max_kept
  // different ones, the rest are only counted.
  static constexpr std::size_t max_kept = 1000;
  void diagnostic(Diagnostic diagnostic);
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  // At the run's end: a line for each diagnostic that came again, and one
  // for those not kept.
  void summarise();

  // Someone looks at the pins: a dump or a listener.
  bool watches_pins() const { return pin_watch_.has_value(); }
  // The pins that show a new level at `now`. The dump's writes may throw.
  void pins(const Board& board, Ticks now);
  // A frame that started on U0Tx, and a conversion's count read: for the dump.
  void uart_frame(const Board& board, std::uint8_t byte, Ticks start);
  // A frame from the host that started on UART `uart`'s receive line.
  void rx_frame(const Board& board, unsigned uart, std::uint8_t byte, Ticks start);
  void count(unsigned channel, Ticks time, std::uint16_t count);
  // The dump's end (may throw).
  void finish(Ticks end);

 private:
  Listeners listeners_;
  bool tracing_;
  std::unique_ptr<BoardDump> vcd_;
  std::optional<PinWatch> pin_watch_;
  std::vector<AccessRecord> accesses_;
  std::vector<Diagnostic> diagnostics_;
  std::unordered_map<std::string, std::size_t> kept_;  // by the text without its time
  std::uint64_t not_kept_ = 0;
  bool summarised_ = false;
};

}  // namespace vboard
