// The virtual board as a whole: the unmodified firmware image on a Unicorn
// Cortex-M4 with the chip's memory map, the device models on its bus, the
// exception model, and the chip's rules enforced as faults; with
// deterministic virtual time, the serial line, traces and the debugger's view.
//
// Virtual time: clocks of the system clock, each instruction costing what
// the table in thumb.cpp says, counted per translated block (BlockTiming);
// an access is placed at its instruction's position inside the block. The
// devices' events run as time reaches them: at each block and before each
// access. Pending interrupts are taken at block boundaries. A sleeping core
// runs nothing until the event that wakes it; a pure poll or a masked spin
// skips whole turns exactly as stepping would run them (FastForward).
//
// Machine wires the units together and runs them: the block hook and the
// run loop with its deadlines (machine.cpp), the bus (machine_bus.cpp),
// the waits (machine_waits.cpp), faults and exceptions (machine_faults.cpp,
// routed by FaultRouting), the debugger's control (machine_debug.cpp), what
// the run shows and leaves (machine_outputs.cpp), to Observers and, for
// UART0's line, the Wire.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
#include "block_timing.h"
#include "bus_rules.h"
#include "cpu.h"
#include "elf_image.h"
#include "exceptions.h"
#include "exit_codes.h"
#include "fault_routing.h"
#include "fast_forward.h"
#include "observers.h"
#include "peripheral.h"
#include "pacer.h"
#include "pins.h"
#include "thumb.h"
#include "trace.h"
#include "wire.h"

namespace vboard {

class SerialPort;

// The memory map of the TM4C123GH6PM as far as the board maps it.
namespace memory_map {
inline constexpr std::uint32_t flash_base = 0x0000'0000;
inline constexpr std::uint32_t flash_size = 256 * 1024;
inline constexpr std::uint32_t sram_base = 0x2000'0000;
inline constexpr std::uint32_t sram_size = 32 * 1024;
inline constexpr std::uint32_t peripheral_base = 0x4000'0000;
inline constexpr std::uint32_t peripheral_size = 0x10'0000;
inline constexpr std::uint32_t scs_base = 0xE000'E000;
inline constexpr std::uint32_t scs_size = 0x1000;
inline constexpr std::uint32_t ppb_base = Board::ppb_base;  // the ITM, DWT, FPB, SCS and TPIU
inline constexpr std::uint32_t ppb_size = Board::ppb_size;
// Left unmapped (each region the engine maps costs every access a longer
// search): an access there is named the ROM by the unmapped-access path.
inline constexpr std::uint32_t rom_base = Board::rom_base;
inline constexpr std::uint32_t rom_size = Board::rom_size;
}  // namespace memory_map

// The image does not fit the chip (a segment outside flash, no reset vector).
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


struct SramAccess {
  Ticks time = 0;
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  bool write = false;
};

// What a fault of the firmware does (--on-fault): end the run with its
// diagnostic, or also deliver it to the firmware's handler as the chip would.
enum class FaultPolicy { stop, vector };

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
  FaultPolicy on_fault = FaultPolicy::stop;
  // Record every SRAM access outside the stack in sram_outside_stack(): one
  // at or above the initial SP, or below SP and not addressed through SP
  // (a push stores below SP before the engine moves it). The lowest write
  // below the initial SP is then the stack's high-water mark. It costs the
  // engine's fast path for every load and store.
  bool watch_sram = false;
  std::function<void(const SerialByte&)> on_serial;      // each byte on the wire as its stop bit ends
  std::function<void(PinId, PinLevel, Ticks)> on_pin;    // each pin that shows a new level
  // No shortcut: every poll and spin stepped, every block the long way
  // (fast_forward.h). The same bytes at the same times, only slower.
  bool reference = false;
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
  std::uint64_t wait_instructions = 0;  // of polling loops after their first check, and of masked spins
  std::uint64_t exceptions = 0;         // taken, faults and interrupts alike
  Ticks now = 0;
  std::uint32_t stack_bytes = 0;  // the initial SP minus the stack's lowest write (lowest_stack_write())
  double frame_ticks = 0;         // of UART0's current frame format; 0 before it has one
  // UART0's frames on U0Tx as the line carries them, each from its start
  // bit's edge to its stop bits' end (both on system clock edges, so a frame
  // may last up to a clock longer than its bits): the baud measured on the
  // wire is wire_bits / wire_ticks. The divisor's own figure is UART0's baud().
  std::uint64_t wire_frames = 0;
  std::uint64_t wire_bits = 0;
  Ticks wire_ticks = 0;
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
  // An output the run feeds from outside the machine failed (another UART's
  // port): the run ends there, a host I/O error.
  void host_failure(const std::string& what) { fault(ExitCode::host_io, "host I/O error: " + what, timing_.now()); }
  // An input from outside the firmware cannot be applied (--pin on a pin it
  // drives): the run ends there, a usage error.
  void input_refused(const std::string& what, Ticks time) { fault(ExitCode::usage, what, time); }

  const Board& board() const { return board_; }
  // To drive input pins from outside between runs; on_pin and the dump see it when the run goes on.
  Board& board() { return board_; }
  Ticks now() const { return timing_.now(); }
  Stats stats() const;
  const std::vector<SerialByte>& serial() const { return wire_.serial(); }
  const std::vector<AccessRecord>& accesses() const { return observers_.accesses(); }
  // Faults, warnings and the models' notices, each once, in the order raised.
  const std::vector<Diagnostic>& diagnostics() const { return observers_.diagnostics(); }
  const std::vector<SramAccess>& sram_outside_stack() const { return sram_outside_stack_; }
  // The flash code run so far, by block start address.
  std::vector<CodeRun> executed_code() const;

  // The debugger's view. Registers in GDB's order: r0..r12, sp, lr, pc, xpsr.
  static constexpr unsigned register_count = 17;
  std::uint32_t read_register(unsigned index) const;
  void write_register(unsigned index, std::uint32_t value);
  // Flash and SRAM only: peripheral reads have side effects (read_device below).
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data);
  // The debugger's view of the registers (a register view from the SVD):
  // whole aligned words of the peripherals and the private peripheral bus,
  // through the bus as the core's accesses go, with their side effects; an
  // offset no model declares reads 0 and ignores a write; a block whose
  // clock is off, or no block, fails the access, as the chip's debug port does.
  bool read_device(std::uint32_t address, std::span<std::uint8_t> out);
  bool write_device(std::uint32_t address, std::span<const std::uint8_t> data);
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
  // What the run loop does once the engine has stopped.
  struct Action {
    enum class Kind { none, interrupt, svc, exception_return, fault, divide_check } kind = Kind::none;
    std::uint32_t pc = 0;  // where the exception returns to; EXC_RETURN; where check_divide() stops
    CpuFault fault;
    std::string what;
  };

  // Unicorn callbacks.
  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static std::uint64_t on_io_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_io_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);
  static void on_sram_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                            void* user);
  static void on_sram_read(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                           void* user);
  // The bit-band aliases (bit_band.cpp).
  static std::uint64_t on_sram_alias_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_sram_alias_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                  void* user);
  static std::uint64_t on_peripheral_alias_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_peripheral_alias_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                        void* user);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user);
  static void on_interrupt(uc_engine* uc, std::uint32_t number, void* user);
  static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  // Before every instruction while CCR.UNALIGN_TRP is set.
  static void on_instruction_unaligned_trap(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_division(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);

  void load(const ElfImage& image);
  void wire_board();
  bool known_block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void guarded_block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void checked_block(std::uint32_t address, std::uint32_t size);
  void block(std::uint32_t address, std::uint32_t size);
  std::uint32_t io_read(std::uint32_t address, unsigned size);
  void io_write(std::uint32_t address, unsigned size, std::uint32_t value);
  // The rest of a read once its instruction is located, and of a write once
  // the bus has answered: an alias access reaches its target word here.
  std::uint32_t device_read(Site site, std::uint32_t address, unsigned size);
  void written(const Access& access, std::uint32_t address, unsigned size, const Site& site);
  // Their bodies, inlined into the plain access's path (machine_bus.cpp only).
  std::uint32_t read_device(Site site, std::uint32_t address, unsigned size);
  void after_write(const Access& access, std::uint32_t address, unsigned size, const Site& site);
  void map_bit_band();
  std::uint8_t sram_alias_byte(std::uint32_t offset) const;  // the byte an SRAM alias offset stands for
  struct AliasScope;
  void invalid(uc_mem_type type, std::uint32_t address, int size);
  void fetch_fault(std::uint32_t address);
  void interrupt(std::uint32_t number);

  bool check_access(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  void record(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  // Time straight to the next event (or the run's limit); false if there is
  // none, after a second of waiting: a stall.
  bool advance_to_event(Site& site, Ticks waiting_since);
  // Whether a wait that no event ends may go on without a stall verdict, and
  // until when (the rule is at its definition).
  std::optional<Ticks> quiet_wait_until() const;
  // UART0's port can be typed into (a pty): the input can come at any time.
  bool typed_input() const;
  // Bytes typed since the last look are due from `now`; the slice ends there.
  void look_for_typed(Ticks now);
  void skip_to(Ticks target, Site& site);
  // A read of a pure poll's register that its loop goes round on (fast_forward.h).
  std::optional<std::uint32_t> poll_wait(Site& site, std::uint32_t address, unsigned size, Access access,
                                         const FastForward::Memo& memo);
  // A masked `wfi; b wfi` woken at once (fast_forward.h).
  void masked_spin(std::uint32_t pc);

  // Ends the run with a fault: what happened, then the instruction and the
  // time ("..., PC 0x..., t=... s"), which a debugger then finds in PC.
  void fault(ExitCode code, const std::string& what, const Site& site);
  void fault(ExitCode code, const std::string& what, Ticks time);  // no instruction to name
  // A fault the chip takes as an exception: with --on-fault vector the
  // diagnostic, then the exception once the engine has stopped.
  void cpu_fault(ExitCode code, const std::string& what, const Site& site, const CpuFault& cpu);
  void perform(Action action);
  void take(unsigned number, std::uint32_t return_address);
  void after_exception();
  void deliver_fault(const Action& action);
  void stop_before(std::uint32_t at, std::uint32_t address, std::uint32_t size);
  void check_divide(std::uint32_t address);
  bool undefined_instruction(std::uint32_t address, const thumb::Instruction& insn, Ticks time);
  void check_alignment(std::uint32_t address);
  // False if the block has a transfer that must be aligned not yet hooked:
  // the slice stops before it, and watch_strict_transfers() hooks it.
  bool strict_transfers_watched(const thumb::Block& b);
  void watch_strict_transfers() {
    if (!strict_sites_new_.empty()) hook_strict_transfers();
  }
  [[gnu::cold, gnu::noinline]] void hook_strict_transfers();
  // A division's cost beyond the table's is known only from its operands:
  // each division is hooked, and its hook adds it (time_division()). False
  // if the block has one not yet hooked: the slice stops before it, and
  // watch_divisions() hooks it.
  bool divisions_watched(const thumb::Block& b);
  void watch_divisions() {
    if (!divide_sites_new_.empty()) hook_divisions();
  }
  [[gnu::cold, gnu::noinline]] void hook_divisions();
  void time_division(std::uint32_t address);
  // BASEPRI as the core keeps it after an MSR to it (the engine keeps all 8 bits).
  [[gnu::cold, gnu::noinline]] void trim_basepri();
  // FP instructions need a look while a lazy FP save is due or FPCCR.ASPEN is clear.
  bool fp_state_watched() const { return board_.scs().fp_state_watched(); }
  bool fp_gate_watching_ = false;  // fp_state_watched() as update_gate_mask() last saw it
  [[gnu::cold, gnu::noinline]] void keep_fpca_clear();
  // The next block goes the long way (block()), which first does what the last left.
  void follow_up_next_block();
  [[gnu::cold, gnu::noinline]] void follow_up();
  // A store the write buffer held faulted: an imprecise BusFault, taken at the next block.
  [[gnu::cold, gnu::noinline]] void imprecise_bus_fault(const std::string& what, const Site& site);
  // Adds or removes the instruction hook as CCR.UNALIGN_TRP says.
  void update_unaligned_trap();
  bool is_wfe_stop(std::uint32_t pc) const;
  void fire_events(Ticks now);
  std::uint32_t lowest_stack_write() const;
  // With watch_sram: records the access if it is off the stack (locating it only then).
  void note_sram_access(std::uint32_t address, bool write, int size);
  void warn(std::string text, Ticks time);
  void request_stop() {
    stop_requested_ = true;
    deadline_ = 0;
    timing_.set_horizon(0);
  }
  template <typename Body>
  void guarded(Body&& body);
  // Asleep (WFI, WFE, sleep on exit) until an exception wakes the core.
  void idle();
  void update_deadline();
  // A read's end: the models' events may have moved (a FIFO read restarting conversions).
  void events_moved();
  void update_horizon();
  void refresh_fixed_deadline();
  // The run's end (limits_, the limit's CR, pause_at_) as refresh_fixed_deadline() last saw it.
  Ticks limit_deadline() const { return limit_deadline_; }
  Ticks input_deadline() const;

  void transmitted(std::uint8_t byte, Ticks start, Ticks end);
  void watch_pins(Ticks now);
  void service();
  void finish();
  void drain_uarts();

  enum class SliceEnd { stopped, breakpoint, fault, idle };
  SliceEnd run_slice(std::size_t count = 0);
  // One slice, or a stretch of sleep.
  void run_once();
  void after_error(uc_err error);

  MachineOptions options_;
  Board board_;
  Cpu cpu_;
  ExceptionUnit exceptions_;
  FaultRouting fault_routing_{exceptions_, board_.scs()};
  Wire wire_;    // UART0's line to the host
  Pacer pacer_;  // the wall clock, with --realtime
  Observers observers_;
  std::array<IoWindow, 2> windows_;
  std::uint32_t flash_end_ = 0;  // of the loaded image

  // Virtual time and the block in flight.
  BlockTiming timing_{cpu_, memory_map::flash_size};

  // The run loop's caches, which the block hook reads instead of asking the
  // board. Each has one writer, named here, and holds its invariant
  // whenever the engine runs a block:
  // - limit_deadline_ == min(--time, the line limit's CR, pause_at_) and
  //   fixed_deadline_ == min(the next input, limit_deadline_, quantum_end_):
  //   refresh_fixed_deadline(), at each change of one of them;
  // - event_due_ == the board's next event: fire_events(), and after each
  //   access update_deadline() (a write) or events_moved() (a read);
  // - deadline_ == min(fixed_deadline_, the listener's next byte, event_due_
  //   with --realtime), or 0 once a stop is asked for: update_deadline(),
  //   narrowed only by events_moved() and look_for_typed(), zeroed only by
  //   request_stop();
  // - timing_'s horizon == min(deadline_, event_due_), or 0 while the NVIC has an
  //   exception to look at (what it holds changes only in an access or an
  //   event, each of which ends in update_horizon()): update_horizon() and
  //   request_stop();
  // - check_next_ (below) and BlockTiming's gates (update_gate_mask()).
  Ticks deadline_ = 0;  // the block hook stops the slice once timing_.now() reaches it
  Ticks event_due_ = 0;  // the block hook runs the events due
  Ticks quantum_ = 0;
  Ticks quantum_end_ = 0;
  Ticks fixed_deadline_ = 0;
  Ticks limit_deadline_ = never;
  bool stop_requested_ = false;
  // UART0's port can be typed into (typed_input() asks whether it still is).
  bool interactive_serial_ = false;
  // `at`: the access that changed the system clock, inside the block in flight.
  void clocks_changed(std::optional<Ticks> at = std::nullopt);
  Action action_;
  bool sleeping_ = false;
  // When the core went to sleep: a stretch that a stop cut short (a pause,
  // the run's limit, input) goes on from there, so its stall comes when it
  // would have without the cut.
  Ticks asleep_since_ = 0;
  void fall_asleep() {
    sleeping_ = true;
    asleep_since_ = timing_.now();
  }
  bool wfe_ = false;             // the sleep is a WFE's
  bool event_register_ = false;  // set by exception entry and return; WFE clears it
  std::uint64_t exceptions_taken_ = 0;
  // Divisions, and instructions ARMv7-M lacks (thumb::Instruction::armv7m), alike:
  std::uint32_t divide_until_ = Cpu::no_end;       // the next slice stops at this division
  std::uint32_t divide_checked_at_ = Cpu::no_end;  // the division the last slice stopped at
  std::pair<std::uint32_t, std::uint32_t> divide_block_;  // [begin, end) of its block
  std::uint32_t initial_sp_ = 0;  // from the vector table (load())
  std::uint32_t stack_floor_ = 0;  // the end of the image's SRAM data below the initial SP (load())
  std::uint64_t wait_instructions_ = 0;

  void update_gate_mask();  // BlockTiming's gates, from stepping_, the reference mode, CCR and CPACR
  bool sp_below_sram() const;

  FastForward fast_{0, true};  // sized once the image is loaded
  bool fpu_granted_ = false;
  // The next block takes the checked way: SP may have moved (an exception,
  // a block that may set it), or a poll turn waits to be noted. One flag for
  // the block hook, which alone clears it (each block sets it anew from its
  // may_move_sp); after_exception() and a pure poll's read set it.
  bool check_next_ = true;
  std::uint32_t lowest_write_ = 0;  // with watch_sram: below the initial SP, else the initial SP
  bool stepping_ = false;
  unsigned step_blocks_ = 0;  // blocks entered in this step
  bool translated_for_steps_ = false;
  bool at_breakpoint_ = false;
  bool stopped_by_hook_ = false;
  std::optional<std::uint32_t> resume_at_;  // the block whose hook stopped the slice
  std::optional<std::uint32_t> fault_pc_;
  std::map<std::uint32_t, uc_hook> breakpoints_;
  bool breakpoint_in(std::uint32_t begin, std::uint32_t end) const;  // in [begin, end)
  std::optional<uc_hook> unaligned_trap_hook_;
  Ticks line_limit_end_ = never;  // when the limit's CR leaves, once it is on the wire
  bool unrouted_warned_ = false;
  std::uint64_t wire_frames_ = 0;  // Stats::wire_frames, wire_bits, wire_ticks
  std::uint64_t wire_bits_ = 0;
  Ticks wire_ticks_ = 0;

  Limits limits_;
  Ticks pause_at_ = never;
  bool paused_ = false;
  std::optional<RunResult> ended_;
  bool finished_ = false;
  std::size_t notices_taken_ = 0;
  BusRules bus_rules_;  // what the chip makes of an access the bus refused
  std::vector<SramAccess> sram_outside_stack_;
  std::uint32_t bit_band_alias_ = 0;  // the alias the peripheral access in flight came through; 0: none

  // The core's own rules the engine lacks (machine_faults.cpp); last, off
  // the hot members' cache lines.
  // Addresses of the transfers that must be aligned, each hooked (check_alignment());
  // past strict_site_limit one hook on every instruction takes over.
  static constexpr std::size_t strict_site_limit = 1024;
  std::unordered_set<std::uint32_t> strict_sites_;
  std::vector<std::uint32_t> strict_sites_new_;
  std::optional<uc_hook> strict_hook_all_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> strict_blocks_new_;  // to translate again
  std::unordered_set<std::uint32_t> divide_sites_;  // each hooked (time_division())
  std::vector<std::uint32_t> divide_sites_new_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> divide_blocks_new_;  // to translate again
  std::uint8_t basepri_write_ = 0;  // SYSm of the MSR the last block ended with
  std::uint32_t basepri_before_ = 0;
  std::optional<Action> imprecise_;
  bool after_block_ = false;  // follow_up() due
  bool fpca_kept_clear_ = false;  // the last block ran FP code with ASPEN and CONTROL.FPCA clear

};

}  // namespace vboard
