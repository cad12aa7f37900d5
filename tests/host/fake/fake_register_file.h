// A register file for host tests of the board code: it records every access
// in order and models only the few bits the code waits on, so that a test can
// state the exact sequence of reads and writes a routine makes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <vector>

namespace fake {

struct Access {
  enum class Kind { read, write };
  Kind kind;
  std::uint32_t address;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

inline Access read(std::uint32_t address, std::uint32_t value) { return {Access::Kind::read, address, value}; }
inline Access write(std::uint32_t address, std::uint32_t value) { return {Access::Kind::write, address, value}; }

std::ostream& operator<<(std::ostream& out, const Access& access);

// Only one exists at a time; it receives the accesses of reg::load/store.
//
// Modelled behaviour:
// - a peripheral-ready bit (PRGPIO, PRUART, PRADC) reads 1 from the second
//   read after its clock-gating bit was set (RCGC2 also sets RCGCGPIO's bits),
//   so a routine that does not poll is caught;
// - UARTFR BUSY rises with each UARTDR write and falls on the second read;
// - ADCRIS bit 3 rises on the second read after an ADCPSSI store, stays up
//   until bit 3 is stored to ADCISC; ADCSSFIFO3 returns the queued results;
// - GPIODATA of port F applies the address mask (bits 9:2 select the pins).
class FakeRegisterFile {
 public:
  FakeRegisterFile();
  ~FakeRegisterFile();
  FakeRegisterFile(const FakeRegisterFile&) = delete;
  FakeRegisterFile& operator=(const FakeRegisterFile&) = delete;

  // Sets a register's value without recording an access.
  void preset(std::uint32_t address, std::uint32_t value);
  std::uint32_t value(std::uint32_t address) const;
  void queue_adc_result(std::uint32_t fifo_word) { adc_results_.push_back(fifo_word); }

  const std::vector<Access>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }

  std::uint32_t load(std::uint32_t address);
  void store(std::uint32_t address, std::uint32_t value);

 private:
  std::uint32_t computed_read(std::uint32_t address);
  void enable_clocks(std::uint32_t ready_register, std::uint32_t newly_set);

  std::map<std::uint32_t, std::uint32_t> registers_;
  std::vector<Access> trace_;
  std::map<std::uint32_t, std::map<std::uint32_t, int>> ready_countdown_;  // ready register -> bit -> reads
  int busy_reads_left_ = 0;
  int conversion_reads_left_ = -1;  // -1: no conversion requested
  std::deque<std::uint32_t> adc_results_;
};

}  // namespace fake
