// Wall-clock pacing (--realtime): virtual time no faster than the host's
// clock, waiting on the serial port's input meanwhile so that typed bytes
// are taken while it waits, and giving up the wait at Ctrl-C.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "virtual_time.h"

namespace vboard {

class SerialPort;

class Pacer {
 public:
  // `typed`: called whenever the port may have input, with the virtual time
  // being paced to; false while it can take no more, so that a port full of
  // unread input is not waited on (it would wake the wait at once, for ever).
  Pacer(SerialPort* serial, const std::atomic<bool>* interrupt, std::function<bool(Ticks)> typed);

  // Returns once the wall clock has caught up with `now`. After a lag of
  // more than half a second it paces from here rather than rush.
  void pace(Ticks now);
  // Without --realtime, for a wait that only typed input can end and nothing
  // bounds: as much wall clock as virtual time from `from` to `to`, whatever
  // pace the run kept before, rather than race on through virtual time.
  void hold(Ticks from, Ticks to);

 private:
  // Until the wall clock reaches `target`, taking typed bytes for `now`.
  void wait_until(std::chrono::steady_clock::time_point target, Ticks now);

  SerialPort* serial_;
  const std::atomic<bool>* interrupt_;
  std::function<bool(Ticks)> typed_;
  bool takes_input_ = true;
  std::optional<std::chrono::steady_clock::time_point> wall_origin_;
  Ticks virtual_origin_ = 0;
};

}  // namespace vboard
