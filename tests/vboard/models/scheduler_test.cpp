// The event queue: time order, ties in arming order, re-arming and
// cancelling, and events that arm events while they fire.
#include "scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vboard::Event;
using vboard::never;
using vboard::Scheduler;
using vboard::Ticks;

// The log and the scheduler are declared before the events, so they outlive the events that refer
// to them.
TEST(SchedulerTest, FiresDueEventsInTimeOrderThenTiesInArmingOrder) {
  Scheduler scheduler;
  std::string fired;
  Event a(scheduler, [&](Ticks t) { fired += "a" + std::to_string(t) + " "; });
  Event b(scheduler, [&](Ticks t) { fired += "b" + std::to_string(t) + " "; });
  Event c(scheduler, [&](Ticks t) { fired += "c" + std::to_string(t) + " "; });
  c.arm(20);
  a.arm(10);
  b.arm(10);
  // Arming again for the same time still gives up the event's place among the ties.
  a.arm(10);  // re-armed: after b
  EXPECT_EQ(scheduler.next(), 10u);
  // The clock ends at the requested 15, not at the last event's 10, and c at 20 is left waiting.
  scheduler.run_until(15);
  EXPECT_EQ(fired, "b10 a10 ");
  EXPECT_EQ(scheduler.now(), 15u);
  EXPECT_FALSE(a.armed());
  scheduler.run_until(100);
  EXPECT_EQ(fired, "b10 a10 c20 ");
  EXPECT_EQ(scheduler.next(), never);
}

TEST(SchedulerTest, RearmMovesAndCancelDropsAnEvent) {
  Scheduler scheduler;
  std::vector<Ticks> fired;
  Event e(scheduler, [&](Ticks t) { fired.push_back(t); });
  e.arm(10);
  e.arm(30);  // moved, not duplicated
  EXPECT_EQ(e.when(), 30u);
  // The run passes the old time, 10, so a stale entry left by the first arm would show up here.
  scheduler.run_until(20);
  EXPECT_TRUE(fired.empty());
  e.cancel();
  scheduler.run_until(40);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(scheduler.next(), never);
  // A time already past is raised to the present, 40, and the event waits for the next run instead
  // of firing inside arm().
  e.arm(5);  // in the past: now
  EXPECT_EQ(e.when(), 40u);
  // Arming for never works as a cancel, here of the event just armed for 40.
  e.arm(never);
  EXPECT_FALSE(e.armed());
  EXPECT_EQ(scheduler.next(), never);
}

TEST(SchedulerTest, AnActionMayCancelOrMoveAnotherDueEvent) {
  Scheduler scheduler;
  std::string fired;
  Event later(scheduler, [&](Ticks t) { fired += "later" + std::to_string(t) + " "; });
  Event dropped(scheduler, [&](Ticks) { fired += "dropped "; });
  // All three are due within one run, and this one fires first because it was armed before its
  // tie. The scheduler must therefore look up the next event after each action: a list of due
  // events gathered beforehand would still fire dropped, and later at 15.
  Event first(scheduler, [&](Ticks) {
    fired += "first ";
    dropped.cancel();
    later.arm(25);
  });
  first.arm(10);
  dropped.arm(10);
  later.arm(15);
  scheduler.run_until(30);
  EXPECT_EQ(fired, "first later25 ");
  EXPECT_EQ(scheduler.next(), never);
}

TEST(SchedulerTest, AnActionSeesItsTimeAndMayArmWithinTheSameRun) {
  Scheduler scheduler;
  std::vector<Ticks> seen;
  // The pointer exists before the event so that the action can name it. It is captured by
  // reference and is set by the time the action runs.
  std::unique_ptr<Event> periodic;
  periodic = std::make_unique<Event>(scheduler, [&](Ticks t) {
    // During an action the clock stands at the event's own time, 10, 20 or 30, and not at the
    // run's end, 35. The arm for 40 lies beyond that end and stays queued.
    seen.push_back(scheduler.now());
    EXPECT_EQ(scheduler.now(), t);
    periodic->arm(t + 10);
  });
  periodic->arm(10);
  scheduler.run_until(35);
  EXPECT_EQ(seen, (std::vector<Ticks>{10, 20, 30}));
  EXPECT_EQ(scheduler.next(), 40u);
}

TEST(SchedulerTest, ADestroyedEventNeverFires) {
  Scheduler scheduler;
  int fired = 0;
  {
    Event gone(scheduler, [&](Ticks) { ++fired; });
    gone.arm(10);
  }
  // This event is never armed, so its 100 would reveal an action run in place of the destroyed
  // one.
  Event other(scheduler, [&](Ticks) { fired += 100; });
  scheduler.run_until(20);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(scheduler.next(), never);
}

TEST(SchedulerTest, EveryEventArmedAtOnceWhileOthersComeAndGo) {
  Scheduler scheduler;
  std::string fired;
  const auto named = [&](char name) {
    // The name is captured by value because the parameter is gone once the helper returns.
    return std::make_unique<Event>(scheduler, [&fired, name](Ticks) { fired += name; });
  };
  auto a = named('a');
  auto b = named('b');
  auto c = named('c');
  c->arm(30);
  b->arm(20);
  a->arm(10);
  a.reset();  // the first made goes while every other is armed
  // These two join after a was destroyed, with b and c still queued. The times 5, 20, 25 and 30
  // give the order d, b, e, c.
  auto d = named('d');
  auto e = named('e');
  d->arm(5);
  e->arm(25);
  EXPECT_EQ(scheduler.next(), 5u);
  scheduler.run_until(100);
  EXPECT_EQ(fired, "dbec");
  EXPECT_EQ(scheduler.next(), never);
}

}  // namespace
