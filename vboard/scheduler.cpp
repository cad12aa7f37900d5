#include "scheduler.h"

#include <algorithm>
#include <utility>

namespace vboard {

Event::Event(Scheduler& scheduler, Action action) : scheduler_(scheduler), slot_(scheduler.add(std::move(action))) {}
Event::~Event() { scheduler_.remove(slot_); }
void Event::arm(Ticks when) { scheduler_.arm(slot_, when); }
void Event::cancel() { scheduler_.cancel(slot_); }
bool Event::armed() const { return scheduler_.slots_[slot_].when != never; }
Ticks Event::when() const { return scheduler_.slots_[slot_].when; }

bool Scheduler::later(const Entry& a, const Entry& b) {
  return a.when != b.when ? a.when > b.when : a.order > b.order;
}

std::size_t Scheduler::add(Event::Action action) {
  std::size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = slots_.size();
    slots_.emplace_back();
    actions_.emplace_back();
  }
  actions_[slot] = std::move(action);
  auto& s = slots_[slot];
  s.when = never;
  ++s.generation;
  return slot;
}

void Scheduler::remove(std::size_t slot) {
  cancel(slot);
  actions_[slot] = nullptr;
  free_.push_back(slot);
}

void Scheduler::arm(std::size_t slot, Ticks when) {
  auto& s = slots_[slot];
  // Arming an idle event can only bring the next one forward; moving an
  // armed one may have been the next.
  if (s.when == never) {
    next_ = std::min(next_, std::max(when, now_));
  } else {
    next_known_ = false;
  }
  s.when = std::max(when, now_);
  ++s.generation;
  heap_.push_back({s.when, order_++, slot, s.generation});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::cancel(std::size_t slot) {
  auto& s = slots_[slot];
  if (s.when != never) next_known_ = false;
  s.when = never;
  ++s.generation;
}

void Scheduler::drop_stale() const {
  while (!heap_.empty() && heap_.front().generation != slots_[heap_.front().slot].generation) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
}

Ticks Scheduler::next_armed() const {
  drop_stale();
  return heap_.empty() ? never : heap_.front().when;
}

void Scheduler::run_until(Ticks t) {
  for (;;) {
    drop_stale();
    if (heap_.empty() || heap_.front().when > t) break;
    const Entry entry = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    auto& s = slots_[entry.slot];
    s.when = never;
    ++s.generation;
    next_known_ = false;
    now_ = std::max(now_, entry.when);
    // The action may arm events, this one included, or destroy other events.
    actions_[entry.slot](entry.when);
  }
  now_ = std::max(now_, t);
}

}  // namespace vboard
