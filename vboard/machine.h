// The virtual board as a whole: the unmodified firmware image on a Unicorn
// Cortex-M4 with the chip's memory map, the device models on its bus, and
// the chip's rules enforced as faults; with deterministic virtual time, the
// serial line, traces and the debugger's view.
//
// Virtual time: a 16 MHz system clock advanced by one clock per instruction
// executed. That is approximate: on a Cortex-M4 loads take 2 clocks, taken
// branches 1 to 3, divisions up to 12, and flash has no wait states at
// 16 MHz, so real code runs somewhat slower than this count says. Instructions
// are counted per translated block, and an access is placed at its
// instruction's position inside the block. While the firmware polls a status
// register, time jumps to the next device event instead of running the loop.
// Device events run as time reaches them: before every access the whole
// board is advanced to the access's time, and slices end for the machine's
// own deadlines (limits, received bytes, and in real time the devices' events).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analog_input.h"
#include "board.h"
#include "cpu.h"
#include "elf_image.h"
#include "exit_codes.h"
#include "peripheral.h"
#include "pins.h"
#include "thumb.h"
#include "trace.h"

namespace vboard {

class SerialPort;
class BoardDump;

// The memory map of the TM4C123GH6PM as far as the board maps it.
namespace memory_map {
inline constexpr std::uint32_t flash_base = 0x0000'0000;
inline constexpr std::uint32_t flash_size = 256 * 1024;
inline constexpr std::uint32_t sram_base = 0x2000'0000;
inline constexpr std::uint32_t sram_size = 32 * 1024;
inline constexpr std::uint32_t stack_size = 512;  // the firmware's stack fills the start of SRAM
inline constexpr std::uint32_t stack_top = sram_base + stack_size;
inline constexpr std::uint32_t peripheral_base = 0x4000'0000;
inline constexpr std::uint32_t peripheral_size = 0x10'0000;
inline constexpr std::uint32_t scs_base = 0xE000'E000;
inline constexpr std::uint32_t scs_size = 0x1000;
}  // namespace memory_map

// The image does not fit the chip (a segment outside flash, no reset vector).
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Diagnostic {
  enum class Severity { fault, warning, notice };
  Severity severity = Severity::fault;
  ExitCode code = ExitCode::ok;  // of a fault
  Ticks time = 0;
  std::string text;  // one line: "clock off: UART0 UARTCTL (0x4000c030) read ..., PC 0x..., t=... s"
};

// A byte on the wire, at the virtual time its stop bit ended.
struct SerialByte {
  std::uint8_t value = 0;
  Ticks time = 0;
  bool operator==(const SerialByte&) const = default;
};

struct SramAccess {
  Ticks time = 0;
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  bool write = false;
};

struct PinChange {
  Ticks time = 0;
  bool level = false;
};

// A stretch of flash the CPU ran as one translated block, and how often.
struct CodeRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // past the block's last instruction
  std::uint64_t runs = 0;
};

struct MachineOptions {
  bool record_accesses = false;  // keep every peripheral access in accesses()
  bool record_serial = true;     // keep every byte on the wire in serial()
  std::function<void(const AccessRecord&)> on_access;  // each peripheral access as it happens (--trace)
  SerialPort* serial = nullptr;                        // where the wire's bytes go; typed bytes come back
  std::vector<std::uint8_t> rx;                        // bytes for U0Rx, one per frame time from rx_start
  Ticks rx_start = ticks_per_second / 100;                   // 10 ms: well after UART0_Init
  std::optional<std::filesystem::path> vcd;
  bool realtime = false;                        // pace virtual time to the wall clock
  const std::atomic<bool>* interrupt = nullptr;  // set from a signal handler: end the run cleanly
  std::function<void(const Diagnostic&)> on_diagnostic;  // each fault, warning and notice as raised
  std::function<void(const SerialByte&)> on_serial;      // each byte on the wire as its stop bit ends
  std::function<void(PinId, PinLevel, Ticks)> on_pin;    // each pin that shows a new level
};

struct Limits {
  std::optional<std::uint64_t> lines;  // complete lines (CR bytes) on the wire
  std::optional<Ticks> time;           // virtual time
};

// expectation: a check on the run (--expect-text, a scenario) has its verdict.
enum class EndReason { none, lines, time, input_exhausted, interrupted, serial_closed, fault, debugger_kill, expectation };

struct RunResult {
  ExitCode exit_code = ExitCode::ok;
  EndReason reason = EndReason::none;
};

struct Stats {
  std::uint64_t lines = 0;  // CR bytes on the wire
  std::uint64_t bytes = 0;
  std::uint64_t instructions = 0;
  std::uint64_t wait_instructions = 0;  // of polling loops after their first check
  Ticks now = 0;
  std::uint32_t stack_bytes = 0;  // stack_top minus the lowest SRAM address written
  double frame_ticks = 0;         // of UART0's current frame format; 0 before it has one
};

// Why the CPU halted for the debugger.
enum class Halt { breakpoint, step, interrupted, fault, ended };

class Machine {
 public:
  // Throws ImageError when the image does not fit, std::runtime_error for a
  // VCD that cannot be written.
  Machine(const ElfImage& image, AnalogInput& input, MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs from where the machine stands until a limit, the end of the input,
  // an interrupt, or a fault. Once it has ended, returns the same result.
  RunResult run(const Limits& limits);
  void set_limits(const Limits& limits);
  // Runs as run() does, but returns nullopt once virtual time reaches
  // `until` or a listener calls pause(), with the run still open: the next
  // call goes on from there. Returns the result if the run ended.
  std::optional<RunResult> run_until(Ticks until);
  // From a listener (on_serial, on_pin): run_until() returns within a block.
  void pause();
  const std::optional<RunResult>& ended() const { return ended_; }
  // Ends the run where it stands (the debugger's kill).
  void end(EndReason reason);

  const Board& board() const { return board_; }
  // To drive input pins from outside between runs; on_pin and the dump see it when the run goes on.
  Board& board() { return board_; }
  Ticks now() const { return next_time_; }
  Stats stats() const;
  const std::vector<SerialByte>& serial() const { return serial_; }
  const std::vector<AccessRecord>& accesses() const { return accesses_; }
  // Faults, warnings and the models' notices, each once, in the order raised.
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  const std::vector<SramAccess>& sram_outside_stack() const { return sram_outside_stack_; }
  const std::vector<PinChange>& pf1_changes() const { return pf1_changes_; }
  // The flash code run so far, by block start address.
  std::vector<CodeRun> executed_code() const;

  // The debugger's view. Registers in GDB's order: r0..r12, sp, lr, pc, xpsr.
  static constexpr unsigned register_count = 17;
  std::uint32_t read_register(unsigned index) const;
  void write_register(unsigned index, std::uint32_t value);
  // Flash and SRAM only: peripheral reads have side effects.
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data);
  bool insert_breakpoint(std::uint32_t address);
  bool remove_breakpoint(std::uint32_t address);
  Halt step();
  // `interrupt_requested` is asked between slices of execution.
  Halt resume(const std::function<bool()>& interrupt_requested);

 private:
  struct IoWindow {
    Machine* machine;
    std::uint32_t base;
  };
  struct Site {
    std::uint32_t pc;
    Ticks time;
  };
  struct Poll {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    Ticks time = 0;
    Ticks since = 0;  // the first read of the run of equal reads
    unsigned repeats = 0;  // equal reads after the first
    bool valid = false;
  };

  // Unicorn callbacks.
  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static std::uint64_t on_io_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_io_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);
  static void on_sram_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                            void* user);
  static void on_sram_read(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                           void* user);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user);
  static void on_interrupt(uc_engine* uc, std::uint32_t number, void* user);
  static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);

  void load(const ElfImage& image);
  void wire_board();
  void block(std::uint32_t address, std::uint32_t size);
  const thumb::Block& decoded(std::uint32_t address, std::uint32_t size);
  std::uint32_t io_read(std::uint32_t address, unsigned size);
  void io_write(std::uint32_t address, unsigned size, std::uint32_t value);
  void invalid(uc_mem_type type, std::uint32_t address, int size);
  void interrupt(std::uint32_t number);

  Site locate(std::uint32_t address, unsigned size, bool write);
  bool check_access(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  void record(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  // Time straight to the next event (or the run's limit); false if there is
  // none, after a second of waiting: a stall.
  bool advance_to_event(Site& site, Ticks waiting_since);
  void wait_for_event(Site& site, std::uint32_t address, std::string_view device, std::string_view name);
  void skip_to(Ticks target, Site& site);

  // Ends the run with a fault: what happened, then the instruction and the
  // time ("..., PC 0x..., t=... s"), which a debugger then finds in PC.
  void fault(ExitCode code, const std::string& what, const Site& site);
  void fault(ExitCode code, const std::string& what, Ticks time);  // no instruction to name
  void warn(std::string text, Ticks time);
  void request_stop() {
    stop_requested_ = true;
    deadline_ = 0;
  }
  template <typename Body>
  void guarded(Body&& body);
  Ticks time_at(std::uint32_t pc) const;
  Ticks frame_ticks() const;
  void idle();
  void update_deadline();
  Ticks limit_deadline() const;
  Ticks input_deadline() const;

  void transmitted(std::uint8_t byte, Ticks start, Ticks end);
  void watch_pins(Ticks now);
  void deliver(Ticks now);
  void service();
  void pace(Ticks now);
  void poll_serial_input();
  void finish();

  enum class SliceEnd { stopped, breakpoint, fault, idle };
  SliceEnd run_slice(std::size_t count = 0);
  void after_error(uc_err error);

  MachineOptions options_;
  Board board_;
  Cpu cpu_;
  std::unique_ptr<BoardDump> vcd_;
  std::optional<PinWatch> pin_watch_;  // with a dump or an on_pin listener
  std::array<IoWindow, 2> windows_;
  std::uint32_t flash_end_ = 0;  // of the loaded image

  // Virtual time: next_time_ is the time after the block in flight (or now,
  // between slices); block_time_ when that block began.
  Ticks next_time_ = 0;
  Ticks block_time_ = 0;
  Ticks deadline_ = 0;  // the block hook stops the slice once next_time_ reaches it
  Ticks quantum_ = 0;
  Ticks quantum_end_ = 0;
  bool stop_requested_ = false;
  // One instruction's time: a clock of the system clock at reset.
  Ticks cycle_ = piosc_period;
  std::uint64_t instructions_ = 0;
  std::uint64_t wait_instructions_ = 0;
  bool block_counted_as_wait_ = false;

  std::unordered_map<std::uint64_t, thumb::Block> blocks_;
  std::vector<const thumb::Block*> flash_blocks_;  // by address / 2: the hot path's lookup
  struct BlockRuns {
    std::uint32_t end = 0;
    std::uint64_t runs = 0;
  };
  std::vector<BlockRuns> block_runs_;  // by address / 2, as flash_blocks_
  const thumb::Block* current_ = nullptr;
  std::size_t cursor_ = 0;  // the next instruction of current_ an access can come from

  Poll poll_;
  bool fpu_granted_ = false;
  bool check_sp_ = true;
  std::uint32_t lowest_write_ = memory_map::stack_top;
  bool stepping_ = false;
  bool translated_for_steps_ = false;
  bool at_breakpoint_ = false;
  bool stopped_by_hook_ = false;
  std::uint32_t stopped_at_ = 0;  // the block whose hook stopped the slice
  std::optional<std::uint32_t> fault_pc_;
  std::map<std::uint32_t, uc_hook> breakpoints_;

  // The wire.
  std::deque<SerialByte> in_flight_;
  std::vector<SerialByte> serial_;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_queued_ = 0;
  Ticks line_limit_end_ = never;
  std::deque<std::uint8_t> rx_queue_;
  Ticks rx_next_ = never;
  Ticks rx_earliest_ = 0;
  bool unrouted_warned_ = false;

  Limits limits_;
  Ticks pause_at_ = never;
  bool paused_ = false;
  std::optional<RunResult> ended_;
  bool finished_ = false;
  std::vector<Diagnostic> diagnostics_;
  std::size_t notices_taken_ = 0;
  std::unordered_set<std::uint64_t> unknown_warned_;
  std::vector<AccessRecord> accesses_;
  std::vector<SramAccess> sram_outside_stack_;
  std::vector<PinChange> pf1_changes_;

  // Wall-clock pacing.
  std::optional<std::chrono::steady_clock::time_point> wall_origin_;
  Ticks virtual_origin_ = 0;
};

}  // namespace vboard
