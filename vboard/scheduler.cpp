#include "scheduler.h"

#include <algorithm>
#include <utility>

namespace vboard {

Event::Event(Scheduler& scheduler, Action action) : scheduler_(scheduler), slot_(scheduler.add(std::move(action))) {}
Event::~Event() { scheduler_.remove(slot_); }
void Event::arm(Ticks when) { scheduler_.arm(slot_, when); }
void Event::cancel() { scheduler_.cancel(slot_); }
bool Event::armed() const { return scheduler_.when_[slot_] != never; }
Ticks Event::when() const { return scheduler_.when_[slot_]; }

std::size_t Scheduler::add(Event::Action action) {
  std::size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = when_.size();
    when_.push_back(never);
    actions_.emplace_back();
  }
  actions_[slot] = std::move(action);
  return slot;
}

void Scheduler::remove(std::size_t slot) {
  cancel(slot);
  actions_[slot] = nullptr;
  free_.push_back(slot);
}

void Scheduler::arm(std::size_t slot, Ticks when) {
  cancel(slot);
  if (when == never) return;
  when = std::max(when, now_);
  when_[slot] = when;
  // In after every event due at or before `when` (those armed earlier at the
  // same time fire first): from the back, as the new one is most often the next.
  armed_.push_back(Entry{when, slot});
  for (auto i = armed_.size() - 1; i > 0 && armed_[i - 1].when <= when; --i) std::swap(armed_[i - 1], armed_[i]);
}

void Scheduler::cancel(std::size_t slot) {
  if (when_[slot] == never) return;
  when_[slot] = never;
  auto at = std::find_if(armed_.begin(), armed_.end(), [slot](const Entry& e) { return e.slot == slot; });
  // A few entries: moved one by one rather than by a call to memmove.
  for (auto next = at + 1; next != armed_.end(); ++at, ++next) *at = *next;
  armed_.pop_back();
}

void Scheduler::run_until(Ticks t) {
  while (!armed_.empty() && armed_.back().when <= t) {
    const Entry entry = armed_.back();
    armed_.pop_back();
    when_[entry.slot] = never;
    now_ = std::max(now_, entry.when);
    // The action may arm events, this one included, or destroy other events.
    actions_[entry.slot](entry.when);
  }
  now_ = std::max(now_, t);
}

}  // namespace vboard
