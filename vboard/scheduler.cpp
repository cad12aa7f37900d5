#include "scheduler.h"

#include <algorithm>
#include <utility>

namespace vboard {

Event::Event(Scheduler& scheduler, Action action) : scheduler_(scheduler), action_(std::move(action)) {
  scheduler_.armed_.push_back(nullptr);
}

Event::~Event() {
  cancel();
  scheduler_.armed_.pop_back();
}

void Event::arm(Ticks when) { scheduler_.arm(*this, when); }
void Event::cancel() { scheduler_.cancel(*this); }

void Scheduler::arm(Event& event, Ticks when) {
  if (event.armed()) remove(event);
  if (when == never) return;
  when = std::max(when, now_);
  event.when_ = when;
  // In after every event due at or before `when` (those armed earlier at the
  // same time fire first): from the back, as the new one is most often the next.
  auto i = armed_count_++;
  for (; i > 0 && armed_[i - 1]->when_ <= when; --i) armed_[i] = armed_[i - 1];
  armed_[i] = &event;
}

void Scheduler::cancel(Event& event) {
  if (event.armed()) remove(event);
}

void Scheduler::remove(Event& event) {
  event.when_ = never;
  const auto end = armed_.begin() + static_cast<std::ptrdiff_t>(armed_count_);
  auto at = std::find(armed_.begin(), end, &event);
  // A few entries: moved one by one rather than by a call to memmove.
  for (auto next = at + 1; next != end; ++at, ++next) *at = *next;
  --armed_count_;
}

void Scheduler::run_until(Ticks t) {
  while (armed_count_ != 0 && armed_[armed_count_ - 1]->when_ <= t) {
    Event& event = *armed_[--armed_count_];
    const Ticks when = event.when_;
    event.when_ = never;
    now_ = std::max(now_, when);
    // The action may arm events, this one included, or destroy other events.
    event.action_(when);
  }
  now_ = std::max(now_, t);
}

}  // namespace vboard
