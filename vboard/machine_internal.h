// What the parts of Machine's implementation share (machine*.cpp): the
// run's constants, how a diagnostic writes times and places, and the guard
// around every callback from the engine.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "diagnostic_text.h"
#include "failure.h"
#include "machine.h"

namespace vboard {
namespace machine_detail {

// How long a poll that nothing can end runs before it is called a stall.
inline constexpr Ticks stall_wait = ticks_per_second;
// The longest slice of execution between two services (signals, pacing,
// pty input) when no event or limit ends it sooner.
inline constexpr Ticks fast_quantum = ticks_per_second / 10;
inline constexpr Ticks realtime_quantum = ticks_per_second / 100;
// How far a wait goes between two looks at a port that can be typed into:
// a typed byte waits no longer than this for the firmware to get it.
inline constexpr Ticks typed_look_interval = ticks_per_second / 100;
// An unmapped write this close below SRAM is a push past the stack's bottom.
inline constexpr std::uint32_t below_sram_guard = 0x1000;
inline constexpr std::size_t sram_record_limit = 10'000;
inline constexpr std::uint32_t xpsr_thumb = 1U << 24;
// A run that nothing else ends ends here, as --time's largest value would
// end it: far beyond any real run, and far below where virtual time wraps.
inline constexpr Ticks longest_run = static_cast<Ticks>(max_run_seconds) * ticks_per_second;
// SRAM starts out filled with this byte, so that the stack's high-water mark
// is where it no longer holds it.
inline constexpr std::uint8_t sram_paint = 0xA5;
// A run of this many painted bytes below the stack ends it: a heap or other
// data may lie below, not the stack.
inline constexpr std::uint32_t stack_gap = 256;


inline std::string where(std::uint32_t pc, Ticks time) { return ", PC " + hex32(pc) + ", t=" + seconds(time) + " s"; }

inline std::string_view exception_name(std::uint32_t number) {
  switch (number) {
    case 2: return "SVC";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 7: return "BKPT";
    case 8: return "exception return";
    case 17: return "NOCP";
    case 18: return "invalid state";
    case 19: return "stack limit";
    case 21: return "lazy state preservation error";
    case 22: return "unaligned access";
    default: return "exception";
  }
}

inline bool in_range(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
  return address >= base && std::uint64_t{address} - base + length <= size;
}

}  // namespace machine_detail

template <typename Body>
void Machine::guarded(Body&& body) {
  // Unicorn calls back through C: nothing may be thrown across it.
  try {
    body();
  } catch (const std::exception& e) {
    fault(failure_code(e), failure_text(e), timing_.now());
    cpu_.stop();
  }
}

}  // namespace vboard
