// The general-purpose timers by bus address: the timeouts of each mode
// (32-bit and split, one-shot and periodic, down and up, the prescaler), the
// match of each half, the counts read on the fly, the interrupt lines of all
// six timers, a change of the system clock, wait-on-trigger along the daisy
// chain, and modes the board does not model.
#include <memory>
#include <ostream>
#include <string>

#include "device_fixture.h"

namespace models_test {
namespace {

using vboard::Timer;

constexpr std::uint32_t TAEN = 1U << 0, TAOTE = 1U << 5, TBEN = 1U << 8, TBOTE = 1U << 13;
constexpr std::uint32_t ONE_SHOT = 0x1, PERIODIC = 0x2, CAPTURE = 0x3, TACDIR = 1U << 4, TAMIE = 1U << 5,
                        TAWOT = 1U << 6;
constexpr std::uint32_t TATOIM = 1U << 0, TAMIM = 1U << 4, TBTOIM = 1U << 8;
constexpr std::uint32_t SPLIT = 0x4;

class TimerTest : public DeviceTest {
 protected:
  SettableClocks clocks{16'000'000};
  // Held by pointer so that growing the vector does not move a timer that is already attached to
  // the bus.
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<Ticks> triggers;

  TimerTest() {
    for (unsigned n = 0; n < Timer::count; ++n) {
      timers.push_back(std::make_unique<Timer>(n, scheduler, clocks, vboard::InterruptLine(nvic, Timer::irq_a[n]),
                                               vboard::InterruptLine(nvic, Timer::irq_b[n])));
      bus.attach(timer_base(n), Timer::block_size, *timers.back(), vboard::timer_module(n));
    }
    timers[0]->adc_trigger = [this](Ticks t) { triggers.push_back(t); };
    // The daisy chain as the board wires it: timer n's time-outs trigger timer n + 1.
    for (unsigned n = 0; n + 1 < Timer::count; ++n) {
      timers[n]->next_in_chain = [this, n](Ticks t) { timers[n + 1]->daisy_trigger(t); };
    }
    write(RCGCTIMER, 0x3F);
    after(vboard::SystemControl::ready_delay);
  }

  Ticks clk() const { return clocks.system_period(); }
  void write0(std::uint32_t offset, std::uint32_t value) { write(timer_base(0) + offset, value); }
  std::uint32_t read0(std::uint32_t offset) { return read(timer_base(0) + offset); }
};

struct ModeCase {
  const char* name;
  std::uint32_t cfg;
  std::uint32_t tamr;
  std::uint32_t tailr;
  std::uint32_t tapr;
  // One less than the period in the down cases: from 999 the counter reaches 0 after 999 clocks,
  // and the reload takes one more.
  std::uint64_t first;   // clocks from the enable to the first timeout
  std::uint64_t period;  // clocks between timeouts; 0 for one-shot
};
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class TimerModeTest : public TimerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TimerModeTest, TimesOutAtItsCounts) {
  const auto& c = GetParam();
  write0(GPTMCFG, c.cfg);
  write0(GPTMTAMR, c.tamr);
  write0(GPTMTAILR, c.tailr);
  write0(GPTMTAPR, c.tapr);
  // The enable comes after the mode and loads, so the count starts with its full configuration at
  // t0.
  write0(GPTMCTL, TAEN | TAOTE);
  const Ticks t0 = now;
  // A periodic timer is run for three periods beyond its first timeout, so with 999 and 1000 it
  // times out at 999, 1999, 2999 and 3999. For a one-shot the period 0 is raised to 1, which
  // leaves three clocks in which a wrong second timeout could show.
  const std::uint64_t span = c.first + 3 * std::max<std::uint64_t>(c.period, 1);
  at(t0 + span * clk());
  std::vector<Ticks> expected{t0 + c.first * clk()};
  if (c.period != 0) {
    for (std::uint64_t t = c.first + c.period; t <= span; t += c.period) expected.push_back(t0 + t * clk());
  }
  EXPECT_EQ(triggers, expected);
  // The raw status is set although no interrupt was unmasked.
  EXPECT_EQ(read0(GPTMRIS) & TATOIM, TATOIM);
  EXPECT_EQ(read0(GPTMCTL) & TAEN, c.period != 0 ? TAEN : 0U) << "a one-shot timer clears TAEN";
  if (c.period == 0) {
    EXPECT_EQ(scheduler.next(), vboard::never);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TimerModeTest,
                         ::testing::Values(
                             // Down from TAILR to 0, reloading on the next clock: TAILR + 1 clocks a period.
                             ModeCase{"Periodic32BitDown", 0, PERIODIC, 999, 0, 999, 1000},
                             ModeCase{"Periodic32BitUp", 0, PERIODIC | TACDIR, 999, 0, 999, 1000},
                             ModeCase{"OneShot32Bit", 0, ONE_SHOT, 999, 0, 999, 0},
                             ModeCase{"Periodic32BitIgnoresThePrescaler", 0, PERIODIC, 999, 7, 999, 1000},
                             // Split, counting down, the prescaler divides: (TAILR + 1) x (TAPR + 1).
                             ModeCase{"SplitDownWithPrescaler", SPLIT, PERIODIC, 249, 3, 999, 1000},
                             // Split, counting up, it extends the count: to TAPR:TAILR.
                             ModeCase{"SplitUpWithPrescalerExtension", SPLIT, PERIODIC | TACDIR, 0x1000, 1, 0x1'1000,
                                      0x1'1001},
                             ModeCase{"SplitOneShot16Bit", SPLIT, ONE_SHOT, 0xFFFF, 0, 0xFFFF, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TimerTest, CountsAreReadOnTheFlyWithThePrescalerInBits23To16) {
  write0(GPTMCFG, SPLIT);
  write0(GPTMTAMR, PERIODIC);
  write0(GPTMTAILR, 249);
  write0(GPTMTAPR, 3);
  // The timer is not enabled yet. 249 is 0xF9 and the prescaler's 3 appears above it, in bits
  // 23:16.
  EXPECT_EQ(read0(GPTMTAV), 0x3'00F9U) << "the loads reach the counter and its prescaler";
  write0(GPTMCTL, TAEN);
  // The half clock is dropped. The remaining 989 clocks split as 247 x 4 + 1, the counter and the
  // prescaler read below.
  after(10 * clk() + clk() / 2);
  // 999 - 10 clocks: the counter at 247, the prescaler at 1.
  EXPECT_EQ(read0(GPTMTAV), 0x1'00F7U);
  // GPTMTAR gives the counter without the prescaler bits.
  EXPECT_EQ(read0(GPTMTAR), 0xF7U);
  write0(GPTMCTL, 0);
  after(1000 * clk());
  EXPECT_EQ(read0(GPTMTAV), 0x1'00F7U) << "a disabled timer holds its count";
}

struct ReloadCase {
  const char* name;
  std::uint32_t tamr;
  std::vector<std::uint64_t> timeouts;  // clocks from the enable; TAILR goes from 999 to 1999 at 500
};
void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }

class TimerReloadTest : public TimerTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(TimerReloadTest, ALoadWrittenWhileCountingTakesEffectAsTaildSays) {
  const auto& c = GetParam();
  write0(GPTMTAMR, c.tamr);
  write0(GPTMTAILR, 999);
  write0(GPTMCTL, TAEN | TAOTE);
  const Ticks t0 = now;
  at(t0 + 500 * clk());
  write0(GPTMTAILR, 1999);
  at(t0 + 5000 * clk());
  std::vector<Ticks> expected;
  for (const auto timeout : c.timeouts) expected.push_back(t0 + timeout * clk());
  EXPECT_EQ(triggers, expected);
}

constexpr std::uint32_t TAILD = 1U << 8;
INSTANTIATE_TEST_SUITE_P(
    Tnild, TimerReloadTest,
    ::testing::Values(
        // TAILD clear: the counter takes the new load at once (down); counting up it is the new top.
        ReloadCase{"DownAtOnce", PERIODIC, {500 + 1999, 500 + 1999 + 2000}},
        ReloadCase{"UpNewTop", PERIODIC | TACDIR, {1999, 3999}},
        // TAILD set: the count in progress ends as it would, the next one is the new length.
        ReloadCase{"DownAtTheTimeout", PERIODIC | TAILD, {999, 2999, 4999}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TimerTest, ThirtyTwoBitLoadAndMatchAreTheHalvesOfAAndB) {
  EXPECT_EQ(read0(GPTMTAILR), 0xFFFF'FFFFU);
  // In 32-bit mode B's load is the upper half of A's, so it follows a store to GPTMTAILR. After
  // the switch to split mode A's load shows its lower 16 bits alone.
  EXPECT_EQ(read0(GPTMTBILR), 0xFFFFU);
  write0(GPTMTAILR, 0x1234'5678);
  EXPECT_EQ(read0(GPTMTBILR), 0x1234U);
  EXPECT_EQ(read0(GPTMTAV), 0x1234'5678U);
  write0(GPTMCFG, SPLIT);
  EXPECT_EQ(read0(GPTMTAILR), 0x5678U);
}

struct MatchCase {
  const char* name;
  std::uint32_t tamr;
  std::uint32_t match;
  // Counting down from 999 the match at 400 comes after 999 - 400 = 599 clocks, and counting up
  // after 400.
  std::uint64_t first;  // clocks to the first match; the next one a period (1000 clocks) later
};
void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }

class TimerMatchTest : public TimerTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(TimerMatchTest, RaisesTheMatchInterruptOncePerPeriod) {
  const auto& c = GetParam();
  // TAMIE lets the match raise its status, and TAMIM below lets that status reach the interrupt
  // line. The test needs both.
  write0(GPTMTAMR, c.tamr | TAMIE);
  write0(GPTMTAILR, 999);
  write0(GPTMTAMATCHR, c.match);
  write0(GPTMIMR, TAMIM);
  write0(GPTMCTL, TAEN);
  const Ticks t0 = now;
  at(t0 + c.first * clk() - 1);
  EXPECT_FALSE(nvic.levels[19]);
  at(t0 + c.first * clk());
  EXPECT_TRUE(nvic.levels[19]);
  EXPECT_EQ(read0(GPTMMIS), TAMIM) << "the timeout is masked";
  write0(GPTMICR, TAMIM);
  EXPECT_FALSE(nvic.levels[19]);
  // The timeout falls between the two matches, or together with them in the zero case. The line
  // staying low until one tick before the next match shows that the masked timeout does not drive
  // it.
  at(t0 + (c.first + 1000) * clk() - 1);
  EXPECT_FALSE(nvic.levels[19]);
  at(t0 + (c.first + 1000) * clk());
  EXPECT_TRUE(nvic.levels[19]);
}

INSTANTIATE_TEST_SUITE_P(Directions, TimerMatchTest,
                         ::testing::Values(MatchCase{"Down", PERIODIC, 400, 599},
                                           MatchCase{"Up", PERIODIC | TACDIR, 400, 400},
                                           MatchCase{"DownAtZeroWithTheTimeout", PERIODIC, 0, 999}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Split, each half's match has its own bit in GPTMIMR, RIS, MIS and ICR:
// A's TAMRIS at bit 4, B's TBMRIS at bit 11.
struct HalfMatchCase {
  const char* name;
  std::uint32_t mr, ilr, matchr, en;
  std::uint32_t bit;
  unsigned irq;
};
void PrintTo(const HalfMatchCase& c, std::ostream* out) { *out << c.name; }

class TimerHalfMatchTest : public TimerTest, public ::testing::WithParamInterface<HalfMatchCase> {};

TEST_P(TimerHalfMatchTest, RaisesItsMatchBitAndLineAndIcrClearsIt) {
  const auto& c = GetParam();
  write0(GPTMCFG, SPLIT);
  write0(c.mr, PERIODIC | TAMIE);  // TnMIE: bit 5 in either mode register
  write0(c.ilr, 99);
  write0(c.matchr, 40);
  write0(GPTMIMR, c.bit);
  write0(GPTMCTL, c.en);
  const Ticks t0 = now;
  at(t0 + 59 * clk() - 1);
  EXPECT_EQ(read0(GPTMRIS), 0U);
  at(t0 + 59 * clk());
  EXPECT_EQ(read0(GPTMRIS), c.bit);
  EXPECT_EQ(read0(GPTMMIS), c.bit);
  EXPECT_TRUE(nvic.levels[c.irq]);
  write0(GPTMICR, c.bit);
  EXPECT_EQ(read0(GPTMRIS), 0U);
  EXPECT_FALSE(nvic.levels[c.irq]);
}

INSTANTIATE_TEST_SUITE_P(Halves, TimerHalfMatchTest,
                         ::testing::Values(HalfMatchCase{"A", GPTMTAMR, GPTMTAILR, GPTMTAMATCHR, TAEN, 1U << 4, 19},
                                           HalfMatchCase{"B", GPTMTBMR, GPTMTBILR, GPTMTBMATCHR, TBEN, 1U << 11, 20}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TimerTest, EachTimersHalvesDriveTheirOwnInterruptLines) {
  // The data sheet's interrupt table: 0A 19, 0B 20, 1A 21, 1B 22, 2A 23, 2B 24, 3A 35, 3B 36, 4A 70, 4B 71, 5A 92,
  // 5B 93.
  constexpr std::array<std::pair<unsigned, unsigned>, Timer::count> irqs{
      {{19, 20}, {21, 22}, {23, 24}, {35, 36}, {70, 71}, {92, 93}}};
  // Only one timer runs at a time, and each is stopped at the end of its turn.
  for (unsigned n = 0; n < Timer::count; ++n) {
    SCOPED_TRACE(n);
    const auto base = timer_base(n);
    write(base + GPTMCFG, SPLIT);
    write(base + GPTMTAMR, PERIODIC);
    write(base + GPTMTBMR, PERIODIC);
    write(base + GPTMTAILR, 9);
    write(base + GPTMTBILR, 19);
    write(base + GPTMIMR, TATOIM | TBTOIM);
    write(base + GPTMCTL, TAEN | TBEN);
    // A times out after 9 clocks and B after 19. The check between them would catch two halves
    // wired to the same line or swapped.
    after(9 * clk());
    EXPECT_TRUE(nvic.levels[irqs[n].first]);
    EXPECT_FALSE(nvic.levels[irqs[n].second]);
    after(10 * clk());
    EXPECT_TRUE(nvic.levels[irqs[n].second]);
    // A has timed out a second time by now, at 19 clocks, so one store has to clear both statuses
    // for both lines to fall.
    write(base + GPTMICR, TATOIM | TBTOIM);
    write(base + GPTMCTL, 0);
    EXPECT_FALSE(nvic.levels[irqs[n].first]);
    EXPECT_FALSE(nvic.levels[irqs[n].second]);
  }
}

TEST_F(TimerTest, TimerBTriggersTheAdcWithTbote) {
  write0(GPTMCFG, SPLIT);
  write0(GPTMTBMR, PERIODIC);
  write0(GPTMTBILR, 99);
  // B reports through the same adc_trigger callback as A, and TBOTE is what enables it.
  write0(GPTMCTL, TBEN | TBOTE);
  const Ticks t0 = now;
  at(t0 + 199 * clk());
  EXPECT_EQ(triggers, (std::vector<Ticks>{t0 + 99 * clk(), t0 + 199 * clk()}));
}

TEST_F(TimerTest, ASystemClockChangeRetimesTheCountInProgress) {
  write0(GPTMTAMR, PERIODIC);
  write0(GPTMTAILR, 15'999);
  write0(GPTMCTL, TAEN | TAOTE);
  const Ticks t0 = now;
  at(t0 + 8'000 * clk());
  // The moment is kept as an absolute time because clk() is half as long after the change, so t0 +
  // 8,000 * clk() would no longer name it.
  const Ticks changed = now;
  clocks.set(32'000'000, now);  // 7,999 counts left at 32 MHz
  at(changed + 7'999 * clk() + 16'000 * clk());
  // 15,999 - 8,000 = 7,999 counts remain and run at the new rate. The next period is a full
  // 16,000.
  EXPECT_EQ(triggers, (std::vector<Ticks>{changed + 7'999 * clk(), changed + (7'999 + 16'000) * clk()}));
}

// Wait-on-trigger: a half enabled with TnWOT holds its count until the time-out
// of the one before it in the daisy chain (a split timer's A before its B, a
// timer's last half before the next timer's A), then counts as if enabled
// then. The one before it here times out every 100 clocks from the enable;
// the waiting half is periodic with a load of 69.
struct ChainCase {
  const char* name;
  unsigned first;  // the timer whose half times out
  std::uint32_t first_cfg;
  bool first_b;
  unsigned waiter;
  std::uint32_t waiter_cfg;
  bool waiter_b;
  std::vector<std::uint64_t> timeouts;  // the waiting half's, in clocks from the enable, up to 250
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class TimerChainTest : public TimerTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(TimerChainTest, AWaitingHalfStartsAtTheTimeoutBeforeIt) {
  const auto& c = GetParam();
  std::vector<Ticks> waiter_timeouts;
  timers[c.waiter]->adc_trigger = [&](Ticks t) { waiter_timeouts.push_back(t); };
  const auto first = timer_base(c.first), waiter = timer_base(c.waiter);
  write(first + GPTMCFG, c.first_cfg);
  if (c.waiter != c.first) write(waiter + GPTMCFG, c.waiter_cfg);
  write(first + (c.first_b ? GPTMTBMR : GPTMTAMR), PERIODIC);
  write(first + (c.first_b ? GPTMTBILR : GPTMTAILR), 99);
  write(waiter + (c.waiter_b ? GPTMTBMR : GPTMTAMR), PERIODIC | TAWOT);
  write(waiter + (c.waiter_b ? GPTMTBILR : GPTMTAILR), 69);
  const std::uint32_t waiter_ctl = c.waiter_b ? TBEN | TBOTE : TAEN | TAOTE;
  const std::uint32_t first_ctl = c.first_b ? TBEN : TAEN;
  const Ticks t0 = now;
  if (c.waiter == c.first) {
    write(first + GPTMCTL, first_ctl | waiter_ctl);
  } else {
    write(waiter + GPTMCTL, waiter_ctl);
    write(first + GPTMCTL, first_ctl);
  }
  EXPECT_EQ(read(waiter + (c.waiter_b ? GPTMTBV : GPTMTAV)), 69U) << "waiting, it holds its start count";
  at(t0 + 250 * clk());
  std::vector<Ticks> expected;
  for (const auto timeout : c.timeouts) expected.push_back(t0 + timeout * clk());
  EXPECT_EQ(waiter_timeouts, expected);
}

INSTANTIATE_TEST_SUITE_P(
    DaisyChain, TimerChainTest,
    ::testing::Values(
        // Started at 99 and not restarted by the time-out at 199: 99 + 69 = 168, then every 70.
        ChainCase{"SplitAStartsItsB", 0, SPLIT, false, 0, SPLIT, true, {168, 238}},
        ChainCase{"ThirtyTwoBitAStartsTheNextA", 0, 0, false, 1, 0, false, {168, 238}},
        ChainCase{"SplitBStartsTheNextA", 2, SPLIT, true, 3, SPLIT, false, {168, 238}},
        ChainCase{"ThirtyTwoBitAStartsTheNextSplitA", 4, 0, false, 5, SPLIT, false, {168, 238}},
        // A split timer's A triggers its own B, not the next timer.
        ChainCase{"SplitAIsNotTheNextTimersTrigger", 0, SPLIT, false, 1, 0, false, {}},
        ChainCase{"TheChainRunsForwardOnly", 1, 0, false, 0, 0, false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TimerTest, WaitOnTriggerInTimerZerosAWaitsForEverWithANotice) {
  write0(GPTMTAMR, PERIODIC | TAWOT);
  write0(GPTMTAILR, 99);
  write0(GPTMCTL, TAEN);
  EXPECT_EQ(scheduler.next(), vboard::never);
  after(1000 * clk());
  EXPECT_EQ(read0(GPTMTAV), 99U);
  const auto& notices = timers[0]->notices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].text,
            "TIMER0: GPTMTAMR sets wait-on-trigger (TAWOT), but no timer precedes timer 0 in the daisy chain: it waits "
            "for ever");
  write0(GPTMTAMR, PERIODIC);  // TAWOT cleared while waiting: it counts from here
  const Ticks t0 = now;
  at(t0 + 99 * clk());
  EXPECT_EQ(read0(GPTMRIS) & TATOIM, TATOIM);
}

TEST_F(TimerTest, ModesNotModelledAreReportedAndDoNotCount) {
  write0(GPTMCFG, 0x1);  // the 32-bit RTC
  // Leaving the RTC mode does not withdraw its notice, which is why two are expected below.
  write0(GPTMCFG, SPLIT);
  write0(GPTMTAMR, CAPTURE);
  write0(GPTMTAILR, 99);
  write0(GPTMCTL, TAEN);
  after(1000 * clk());
  // The load still reaches the counter of an unsupported mode, but the enable neither moves it nor
  // schedules an event.
  EXPECT_EQ(read0(GPTMTAV), 99U);
  EXPECT_EQ(scheduler.next(), vboard::never);
  const auto& notices = timers[0]->notices();
  // An assertion that ends the test, since the lines below index the list.
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_NE(notices[0].text.find("TIMER0: GPTMCFG 0x1, the 32-bit RTC, is not modelled"), std::string::npos);
  EXPECT_NE(notices[1].text.find("TIMER0: GPTMTAMR selects edge-count capture"), std::string::npos);
}

TEST_F(TimerTest, RegistersAreNamedAndThoseNotModelledAnswerAsUnknown) {
  struct Case {
    std::uint32_t offset;
    const char* name;
    Access::Result result;
  };
  // A register the model knows by name may still answer unknown_register, as GPTMSYNC does, so a
  // caller can report the name. Offsets without a register give the same result with an empty
  // name.
  for (const auto& c :
       {Case{0x050, "GPTMTAV", Access::Result::ok}, Case{0xFC0, "GPTMPP", Access::Result::ok},
        Case{0x010, "GPTMSYNC", Access::Result::unknown_register},
        Case{0x05C, "GPTMTAPS", Access::Result::unknown_register}, Case{0x014, "", Access::Result::unknown_register},
        Case{0x06C, "", Access::Result::unknown_register}}) {
    SCOPED_TRACE(c.offset);
    const auto a = bus.read(timer_base(2) + c.offset, now);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.register_name, c.name);
  }
}

TEST_F(TimerTest, ItsRegistersAreOutOfReachWhileItsClockIsGated) {
  // 0x3E drops bit 0, timer 0's gate, and keeps the other five set. Timer 0 is cut off at once,
  // and timer 1 does not settle again.
  write(RCGCTIMER, 0x3E);
  EXPECT_EQ(bus.read(timer_base(0) + GPTMCFG, now).result, Access::Result::clock_off);
  EXPECT_EQ(bus.read(timer_base(1) + GPTMCFG, now).result, Access::Result::ok);
}

TEST_F(BoardTest, TheBoardChainsEachTimerToTheNext) {
  write(RCGCTIMER, 0x3F);
  after(vboard::SystemControl::ready_delay);
  for (unsigned n = 1; n < 6; ++n) {
    write(timer_base(n) + GPTMTAMR, 0x1 | 1U << 6);  // one-shot, TAWOT
    write(timer_base(n) + GPTMTAILR, 9);
    write(timer_base(n) + GPTMCTL, 0x1);
  }
  write(timer_base(0) + GPTMTAMR, 0x1);
  write(timer_base(0) + GPTMTAILR, 9);
  write(timer_base(0) + GPTMCTL, 0x1);
  const Ticks t0 = now;
  for (unsigned n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    at(t0 + (9 * (n + 1)) * 1_clk - 1);
    EXPECT_EQ(read(timer_base(n) + GPTMRIS), 0U);
    at(t0 + (9 * (n + 1)) * 1_clk);
    EXPECT_EQ(read(timer_base(n) + GPTMRIS), 0x1U) << "each starts at the time-out of the one before";
  }
}

TEST_F(BoardTest, TheBoardMapsTheTimersBehindTheirGatesAndCollectsTheirNotices) {
  const std::uint32_t timer5 = timer_base(5);
  EXPECT_EQ(access_read(timer5 + GPTMCFG).result, Access::Result::clock_off);
  // Bit 5 is timer 5's gate. On the whole board it starts closed, where the fixture above opens
  // all six.
  write(RCGCTIMER, 0x20);
  after(vboard::SystemControl::ready_delay);
  write(timer5 + GPTMTAMR, 0x2);
  write(timer5 + GPTMTAILR, 99);
  write(timer5 + GPTMCTL, 0x1);
  // 99_clk is enough for a load of 99, whose first timeout comes when the counter reaches 0, one
  // clock before the reload.
  after(99_clk);
  EXPECT_EQ(read(timer5 + GPTMRIS), 0x1U);
  write(timer5 + GPTMCFG, 0x1);
  // The board gathers the notices of its devices, so the text has to name the timer it came from.
  const auto notices = board.notices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_NE(notices[0].text.find("TIMER5: GPTMCFG 0x1"), std::string::npos);
}

}  // namespace
}  // namespace models_test
