// How a run of vboard ends, as its exit code. --help prints this table.
//
//   0  normal end: line or time limit reached, input exhausted, Ctrl-C, debugger kill
//   1  usage or input error (command line, --input, --rx, a scenario)
//   2  the image cannot be loaded (not an ARM ELF, outside flash, no reset vector)
//   3  host I/O error (serial port, trace, VCD, GDB port)
//   4  internal error: a fault of the board itself, not of the firmware or the host
//  10  clock off: a module accessed while its clock is disabled
//  11  clock settling: a module accessed less than 3 system clocks after its enable
//  12  FPU disabled: a floating-point instruction before CPACR grants CP10/CP11
//  13  stack overflow: SP below SRAM, or a write just below it
//  14  flash write
//  15  bus fault: unmapped address (read, write, fetch), a reserved block of the peripheral range
//  16  undefined instruction: one the core does not define
//  17  CPU exception that stops the run: BKPT, a fault the firmware does not
//      take (--on-fault stop), an exception that escalates, a bad EXC_RETURN
//  18  stall: polling for a change that can no longer come
//  19  lockup: a fault where not even HardFault can preempt (in the HardFault handler)
//  20  expectation failed: a fail text came, or a scenario's step failed
//  21  timeout: the expected text or the scenario's steps did not finish in time
//  22  bad vector: an exception taken to a vector table entry of 0 or without the Thumb bit
#pragma once

#include <array>
#include <string_view>

namespace vboard {

enum class ExitCode : int {
  ok = 0,
  usage = 1,
  image = 2,
  host_io = 3,
  internal = 4,
  clock_off = 10,
  clock_settling = 11,
  fpu_disabled = 12,
  stack_overflow = 13,
  flash_write = 14,
  bus_fault = 15,
  undefined_instruction = 16,
  cpu_exception = 17,
  stall = 18,
  lockup = 19,
  expectation_failed = 20,
  timeout = 21,
  bad_vector = 22,
};

struct ExitCodeInfo {
  ExitCode code;
  std::string_view name;  // how a diagnostic of this kind starts
  std::string_view meaning;
};

inline constexpr std::array<ExitCodeInfo, 18> exit_codes{{
    {ExitCode::ok, "ok", "normal end: line or time limit, input exhausted, Ctrl-C, debugger kill"},
    {ExitCode::usage, "usage", "usage or input error (command line, --input, --rx, a scenario)"},
    {ExitCode::image, "image", "the image cannot be loaded"},
    {ExitCode::host_io, "host I/O", "host I/O error (serial port, trace, VCD, GDB port)"},
    {ExitCode::internal, "internal error", "internal error: a fault of the board itself, not of the firmware or the host"},
    {ExitCode::clock_off, "clock off", "a module accessed while its clock is disabled"},
    {ExitCode::clock_settling, "clock settling", "a module accessed less than 3 system clocks after its enable"},
    {ExitCode::fpu_disabled, "FPU disabled", "a floating-point instruction before CPACR grants CP10/CP11"},
    {ExitCode::stack_overflow, "stack overflow", "SP below SRAM, or a write just below it"},
    {ExitCode::flash_write, "flash write", "a write to flash"},
    {ExitCode::bus_fault, "bus fault", "unmapped address (read, write, fetch) or no device there"},
    {ExitCode::undefined_instruction, "undefined instruction", "an instruction the core does not define"},
    {ExitCode::cpu_exception, "CPU exception", "BKPT, a fault not vectored (--on-fault stop), an escalation, a bad EXC_RETURN"},
    {ExitCode::stall, "stall", "polling for a change that can no longer come"},
    {ExitCode::lockup, "lockup", "a fault in the HardFault handler, where nothing can preempt"},
    {ExitCode::expectation_failed, "expectation failed",
     "a --fail-text came, or a scenario's step or hold failed"},
    {ExitCode::timeout, "timeout", "the expected text or the scenario's steps did not come within --timeout"},
    {ExitCode::bad_vector, "bad vector", "an exception taken to a vector of 0 or without the Thumb bit"},
}};

constexpr std::string_view exit_code_name(ExitCode code) {
  for (const auto& info : exit_codes) {
    if (info.code == code) return info.name;
  }
  return "unknown";
}

}  // namespace vboard
