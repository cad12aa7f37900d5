// One queue of timed events for every device of the board.
//
// A model owns its Events and arms them ("call me at t"); the run loop runs
// the CPU until the earliest armed event and fires it. Devices never advance
// each other: each one's state moves only in its own events and accesses.
#pragma once

#include <functional>
#include <vector>

#include "virtual_time.h"

namespace vboard {

class Scheduler;

// An Event stays where it was made (it is neither copied nor moved): the
// queue refers to it while it is armed. It must not outlive its Scheduler.
class Event {
 public:
  using Action = std::function<void(Ticks when)>;

  Event(Scheduler& scheduler, Action action);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // At `when` (clamped to now: an event is never in the past). Arming an
  // armed event moves it; arming it at `never` cancels it.
  void arm(Ticks when);
  void cancel();
  bool armed() const { return when_ != never; }
  Ticks when() const { return when_; }  // never when not armed

 private:
  friend class Scheduler;
  Scheduler& scheduler_;
  Action action_;
  Ticks when_ = never;
};

class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Time of the last event fired or of the last run_until, whichever is later.
  Ticks now() const { return now_; }
  // The earliest armed event, or never.
  Ticks next() const { return armed_count_ == 0 ? never : armed_[armed_count_ - 1]->when_; }

  // An action must not destroy its own Event.
  // Fires every event due at or before `t` in time order (equal times in the
  // order they were armed), each seeing now() at its own time; events armed
  // by an action for a time up to `t` fire in the same call. Then now() is
  // `t`. A `t` before now() only runs what is due now.
  void run_until(Ticks t);

 private:
  friend class Event;
  void arm(Event& event, Ticks when);
  void cancel(Event& event);
  void remove(Event& event);  // an armed one

  Ticks now_ = 0;
  // The armed events in the first armed_count_ places, the next to fire
  // last (equal times: the later armed nearer the front). The board has a
  // handful armed at a time: a sorted array is cheaper to keep than a heap,
  // and gives the next in one look. It has a place for every Event there
  // is, so that arming one never allocates.
  std::vector<Event*> armed_;
  std::size_t armed_count_ = 0;
};

}  // namespace vboard
