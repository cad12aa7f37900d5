// The virtual board as a whole: the unmodified firmware image on a Unicorn
// Cortex-M4 with the chip's memory map, the device models on its bus, the
// exception model, and the chip's rules enforced as faults; with
// deterministic virtual time, the serial line, traces and the debugger's view.
//
// Virtual time: clocks of the system clock, each instruction costing what
// the table in thumb.cpp says (loads 2, LDM/STM 1 + N, taken branches 1 + 2,
// ...), counted per translated block; an access is placed at its
// instruction's position inside the block. The devices' events run as time
// reaches them: at each block and before each access. While the firmware
// polls a status register, or sleeps in WFI/WFE, time jumps to the next
// event instead of running the loop. Pending interrupts are taken at block
// boundaries.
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
#include <vector>

#include "analog_input.h"
#include "board.h"
#include "bus_rules.h"
#include "cpu.h"
#include "elf_image.h"
#include "exceptions.h"
#include "exit_codes.h"
#include "peripheral.h"
#include "pacer.h"
#include "pins.h"
#include "thumb.h"
#include "trace.h"
#include "wire.h"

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

// What a fault of the firmware does (--on-fault): end the run with its
// diagnostic, or also deliver it to the firmware's handler as the chip would.
enum class FaultPolicy { stop, vector };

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
  FaultPolicy on_fault = FaultPolicy::stop;
  // Record every SRAM access outside the stack in sram_outside_stack(). It
  // costs the engine's fast path for every load and store.
  bool watch_sram = false;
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
  std::uint64_t exceptions = 0;         // taken, faults and interrupts alike
  Ticks now = 0;
  std::uint32_t stack_bytes = 0;  // the initial SP minus the lowest SRAM address written below it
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
  // An output the run feeds from outside the machine failed (another UART's
  // port): the run ends there, a host I/O error.
  void host_failure(const std::string& what) { fault(ExitCode::host_io, "host I/O error: " + what, next_time_); }

  const Board& board() const { return board_; }
  // To drive input pins from outside between runs; on_pin and the dump see it when the run goes on.
  Board& board() { return board_; }
  Ticks now() const { return next_time_; }
  Stats stats() const;
  const std::vector<SerialByte>& serial() const { return wire_.serial(); }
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
    Ticks event_due = 0;  // the next event as it was at that read
    const thumb::Block* block = nullptr;
    unsigned repeats = 0;  // equal reads after the first
    bool valid = false;
  };
  // How a fault reaches the firmware with --on-fault vector.
  struct CpuFault {
    CpuFault() = default;
    CpuFault(unsigned e, std::uint32_t c, std::optional<std::uint32_t> a = std::nullopt, std::uint32_t h = 0)
        : exception(e), cfsr(c), address(a), hfsr(h) {}
    unsigned exception = exception::hard_fault;  // MemManage, BusFault, UsageFault, or HardFault itself
    std::uint32_t cfsr = 0;
    std::optional<std::uint32_t> address;  // MMFAR/BFAR
    std::uint32_t hfsr = 0;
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
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user);
  static void on_interrupt(uc_engine* uc, std::uint32_t number, void* user);
  static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  // Before every instruction while CCR.UNALIGN_TRP is set.
  static void on_instruction_unaligned_trap(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);

  void load(const ElfImage& image);
  void wire_board();
  bool known_block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void guarded_block(std::uint32_t address, std::uint32_t size);
  [[gnu::noinline]] void checked_block(std::uint32_t address, std::uint32_t size);
  void block(std::uint32_t address, std::uint32_t size);
  const thumb::Block& decoded(std::uint32_t address, std::uint32_t size);
  std::uint32_t io_read(std::uint32_t address, unsigned size);
  void io_write(std::uint32_t address, unsigned size, std::uint32_t value);
  void invalid(uc_mem_type type, std::uint32_t address, int size);
  void interrupt(std::uint32_t number);

  Site locate(std::uint32_t address, unsigned size, bool write);
  [[gnu::noinline]] Site search(std::uint32_t address, unsigned size, bool write);  // locate()'s long way
  bool check_access(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  void record(const Access& access, std::uint32_t address, unsigned size, bool write, const Site& site);
  // Time straight to the next event (or the run's limit); false if there is
  // none, after a second of waiting: a stall.
  bool advance_to_event(Site& site, Ticks waiting_since);
  void wait_for_event(Site& site, std::uint32_t address);
  void skip_to(Ticks target, Site& site);

  // Ends the run with a fault: what happened, then the instruction and the
  // time ("..., PC 0x..., t=... s"), which a debugger then finds in PC.
  void fault(ExitCode code, const std::string& what, const Site& site);
  void fault(ExitCode code, const std::string& what, Ticks time);  // no instruction to name
  // A fault the chip takes as an exception: with --on-fault vector the
  // diagnostic, then the exception once the engine has stopped.
  void cpu_fault(ExitCode code, const std::string& what, const Site& site, const CpuFault& cpu);
  void perform(Action action);
  void take(unsigned number, std::uint32_t return_address);
  void deliver_fault(const Action& action);
  void rewind_to(std::uint32_t pc);
  void check_divide(std::uint32_t address);
  bool undefined_instruction(std::uint32_t address, const thumb::Instruction& insn, Ticks time);
  void check_alignment(std::uint32_t address);
  // Adds or removes the instruction hook as CCR.UNALIGN_TRP says.
  void update_unaligned_trap();
  bool is_wfe_stop(std::uint32_t pc) const;
  void fire_events(Ticks now);
  std::uint32_t lowest_stack_write() const;
  void warn(std::string text, Ticks time);
  void request_stop() {
    stop_requested_ = true;
    deadline_ = 0;
    horizon_ = 0;
  }
  template <typename Body>
  void guarded(Body&& body);
  Ticks time_at(std::uint32_t pc) const;
  // Asleep (WFI, WFE, sleep on exit) until an exception wakes the core.
  void idle();
  void update_deadline();
  void update_horizon();
  void refresh_fixed_deadline();
  // The run's end (limits_, the limit's CR, pause_at_) as refresh_fixed_deadline() last saw it.
  Ticks limit_deadline() const { return limit_deadline_; }
  Ticks input_deadline() const;

  void transmitted(std::uint8_t byte, Ticks start, Ticks end);
  void watch_pins(Ticks now);
  void service();
  void finish();

  enum class SliceEnd { stopped, breakpoint, fault, idle };
  SliceEnd run_slice(std::size_t count = 0);
  // One slice, or a stretch of sleep.
  void run_once();
  void after_error(uc_err error);

  MachineOptions options_;
  bool recording_ = options_.record_accesses || static_cast<bool>(options_.on_access);
  Board board_;
  Cpu cpu_;
  ExceptionUnit exceptions_;
  Wire wire_;    // UART0's line to the host
  Pacer pacer_;  // the wall clock, with --realtime
  std::unique_ptr<BoardDump> vcd_;
  std::optional<PinWatch> pin_watch_;  // with a dump or an on_pin listener
  std::array<IoWindow, 2> windows_;
  std::uint32_t flash_end_ = 0;  // of the loaded image

  // Virtual time: next_time_ is the time after the block in flight (or now,
  // between slices); block_time_ when that block began.
  Ticks next_time_ = 0;
  Ticks block_time_ = 0;
  Ticks deadline_ = 0;  // the block hook stops the slice once next_time_ reaches it
  Ticks event_due_ = 0;  // the board's next event: the block hook runs the events due
  // Where the block hook leaves its short way: min(deadline_, event_due_),
  // or 0 while an interrupt is pending (update_horizon()).
  Ticks horizon_ = 0;
  Ticks quantum_ = 0;
  Ticks quantum_end_ = 0;
  // The deadline's parts that change rarely, min(next input, limit_deadline_,
  // quantum_end_): refresh_fixed_deadline() runs at each change of one of them.
  Ticks fixed_deadline_ = 0;
  Ticks limit_deadline_ = never;
  bool stop_requested_ = false;
  // One clock of the system clock: at reset, the PIOSC's.
  Ticks cycle_ = piosc_period;
  // Flash wait states on a refill above 40 MHz (see clocks_changed()).
  Ticks flash_wait_clocks_ = 0;
  Ticks taken_refill_ = 0;  // a taken conditional branch's refill from flash, in ticks
  void clocks_changed();
  Ticks block_ticks(const thumb::Block& block) const;
  const thumb::Block* previous_ = nullptr;  // the block that ran last, for its taken branch
  Action action_;
  bool sleeping_ = false;
  bool wfe_ = false;             // the sleep is a WFE's
  bool event_register_ = false;  // set by exception entry and return; WFE clears it
  std::uint64_t exceptions_taken_ = 0;
  // Divisions, and instructions ARMv7-M lacks (thumb::Instruction::armv7m), alike:
  std::uint32_t divide_until_ = Cpu::no_end;       // the next slice stops at this division
  std::uint32_t divide_checked_at_ = Cpu::no_end;  // the division the last slice stopped at
  std::pair<std::uint32_t, std::uint32_t> divide_block_;  // [begin, end) of its block
  std::uint32_t initial_sp_ = memory_map::stack_top;
  std::uint64_t instructions_ = 0;
  std::uint64_t wait_instructions_ = 0;
  bool block_counted_as_wait_ = false;

  std::unordered_map<std::uint64_t, thumb::Block> blocks_;
  // What the block hook needs of a flash block, by address / 2: its decoded
  // form, its cost at the current clock, and how often it ran (coverage).
  struct FlashBlock {
    const thumb::Block* block = nullptr;
    Ticks ticks = 0;  // its clocks and flash waits at the current clock (clocks_changed())
    std::uint64_t runs = 0;
    std::uint32_t end = 0;   // past the last instruction of the longest block run from here
    static constexpr std::uint32_t no_size = ~std::uint32_t{0};
    std::uint32_t size = no_size;  // of `block`, at hand; no_size while there is none
    std::uint8_t gates = 0;  // the gate_bits it is subject to
    void forget() {
      block = nullptr;
      size = no_size;
    }
  };
  std::vector<FlashBlock> flash_blocks_;
  std::size_t flash_block_count_ = 0;  // flash_blocks_.size(), at hand for the block hook
  // What sends a block the long way through block() (FlashBlock::gates):
  // divisions while CCR.DIV_0_TRP is set, FP instructions until CPACR grants
  // them, every block while single-stepping, and always an instruction that
  // ARMv7-M lacks (thumb::Instruction::armv7m); one test in the block hook.
  enum GateBits : std::uint8_t { divide_gate = 1, fpu_gate = 2, step_gate = 4, armv7m_gate = 8 };
  std::uint8_t gate_mask_ = fpu_gate | armv7m_gate;
  void update_gate_mask();  // from stepping_, CCR and CPACR
  void note_poll_turn(std::uint32_t address);
  bool sp_below_sram() const;
  const thumb::Block* current_ = nullptr;
  std::size_t cursor_ = 0;  // the next instruction of current_ an access can come from

  Poll poll_;
  // The values a pure polling loop (thumb::Block::poll_start) was seen to go
  // round on: read again, such a value is waited out at once. And those it
  // was seen to leave on, which need not be watched again. By the loop's
  // start, whichever block it was translated in.
  struct PollMemo {
    struct Values {
      std::array<std::uint32_t, 4> values{};
      std::uint8_t count = 0;
      bool contains(std::uint32_t value) const {
        for (std::uint8_t i = 0; i < count; ++i) {
          if (values[i] == value) return true;
        }
        return false;
      }
      void add(std::uint32_t value) {
        if (!contains(value) && count < values.size()) values[count++] = value;
      }
    };
    Values looping;
    Values leaving;
    bool loops(std::uint32_t value) const { return looping.contains(value); }
  };
  std::vector<PollMemo> poll_memo_;  // by loop start / 2, flash only
  // A pure poll read in the block that ran last: the next block says whether it looped.
  std::uint32_t poll_turn_start_ = 0;  // 0: none
  std::uint32_t poll_turn_value_ = 0;
  PollMemo* memo_at(std::uint32_t loop_start);
  bool fpu_granted_ = false;
  // The next block takes the checked way: SP may have moved (an exception,
  // a block that may set it), or a poll turn waits to be noted. One flag for
  // the block hook; the SP check it brings is cheap.
  bool check_next_ = true;
  std::uint32_t lowest_write_ = memory_map::stack_top;  // with watch_sram
  bool stepping_ = false;
  unsigned step_blocks_ = 0;  // blocks entered in this step
  bool translated_for_steps_ = false;
  bool at_breakpoint_ = false;
  bool stopped_by_hook_ = false;
  std::optional<std::uint32_t> resume_at_;  // the block whose hook stopped the slice
  std::optional<std::uint32_t> fault_pc_;
  std::map<std::uint32_t, uc_hook> breakpoints_;
  std::optional<uc_hook> unaligned_trap_hook_;

  Ticks line_limit_end_ = never;  // when the limit's CR leaves, once it is on the wire
  bool unrouted_warned_ = false;

  Limits limits_;
  Ticks pause_at_ = never;
  bool paused_ = false;
  std::optional<RunResult> ended_;
  bool finished_ = false;
  std::vector<Diagnostic> diagnostics_;
  std::size_t notices_taken_ = 0;
  BusRules bus_rules_;  // what the chip makes of an access the bus refused
  std::vector<AccessRecord> accesses_;
  std::vector<SramAccess> sram_outside_stack_;
  std::vector<PinChange> pf1_changes_;

};

}  // namespace vboard
