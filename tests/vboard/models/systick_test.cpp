// SysTick by bus address: its period from either clock, the count read on
// the fly, COUNT's clearing, reloads taking effect at the next wrap, and a
// change of the system clock mid-count.
#include <ostream>
#include <string>

#include "device_fixture.h"

namespace models_test {
namespace {

using vboard::period_of;
using vboard::exception::systick;

class SysTickTest : public DeviceTest {
 protected:
  SettableClocks clocks{16'000'000};
  vboard::SysTick tick{scheduler, clocks, nvic};

  SysTickTest() { bus.attach(vboard::SysTick::base, vboard::SysTick::size, tick, std::nullopt); }

  Ticks clk() const { return clocks.system_period(); }
  void start(std::uint32_t reload, std::uint32_t ctrl) {
    write(STRELOAD, reload);
    write(STCURRENT, 0);
    write(STCTRL, ctrl);
  }
  std::vector<Ticks> pend_times() const {
    std::vector<Ticks> times;
    for (const auto& p : nvic.pended) {
      EXPECT_EQ(p.number, systick);
      times.push_back(p.time);
    }
    return times;
  }
};

struct PeriodCase {
  const char* name;
  std::uint64_t system_hz;
  std::uint32_t ctrl;
  std::uint32_t reload;
  Ticks period;
};
void PrintTo(const PeriodCase& c, std::ostream* out) { *out << c.name; }

class SysTickPeriodTest : public SysTickTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(SysTickPeriodTest, PendsItsExceptionOncePerReloadPlusOneClocks) {
  const auto& c = GetParam();
  clocks.set(c.system_hz, now);
  at(12345);
  start(c.reload, c.ctrl);
  const Ticks started = now;
  at(started + 3 * c.period);
  EXPECT_EQ(pend_times(), (std::vector<Ticks>{started + c.period, started + 2 * c.period, started + 3 * c.period}));
  EXPECT_EQ(scheduler.next(), started + 4 * c.period) << "one event per wrap, none per clock";
}

constexpr std::uint32_t run = ST_ENABLE | ST_INTEN;
INSTANTIATE_TEST_SUITE_P(
    Clocks, SysTickPeriodTest,
    ::testing::Values(
        PeriodCase{"SystemClock16MHz1kHz", 16'000'000, run | ST_CLK_SRC, 15'999, 1'000 * period_of(1'000'000)},
        PeriodCase{"SystemClock80MHz1kHz", 80'000'000, run | ST_CLK_SRC, 79'999, 1'000 * period_of(1'000'000)},
        PeriodCase{"PioscOver4At80MHz", 80'000'000, run, 3'999, 1'000 * period_of(1'000'000)},
        PeriodCase{"FullReload", 16'000'000, run | ST_CLK_SRC, 0xFF'FFFF, (Ticks{1} << 24) * period_of(16'000'000)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SysTickTest, CurrentCountsDownFromTheReloadOneClockAfterTheClear) {
  EXPECT_EQ(read(STCTRL), ST_CLK_SRC) << "reset value";
  start(99, ST_ENABLE | ST_CLK_SRC);
  const Ticks t0 = now;
  EXPECT_EQ(read(STCURRENT), 0U);
  at(t0 + clk());
  EXPECT_EQ(read(STCURRENT), 99U);
  at(t0 + 2 * clk() + clk() / 2);
  EXPECT_EQ(read(STCURRENT), 98U);
  at(t0 + 100 * clk());
  EXPECT_EQ(read(STCURRENT), 0U);
  at(t0 + 101 * clk());
  EXPECT_EQ(read(STCURRENT), 99U);
  EXPECT_TRUE(nvic.pended.empty()) << "INTEN clear";
}

TEST_F(SysTickTest, CountIsClearedByReadingStctrlOrWritingStcurrent) {
  start(99, ST_ENABLE | ST_CLK_SRC);
  const Ticks t0 = now;
  at(t0 + 100 * clk() - 1);
  EXPECT_EQ(read(STCTRL) & ST_COUNT, 0U);
  at(t0 + 100 * clk());
  EXPECT_EQ(read(STCTRL) & ST_COUNT, ST_COUNT);
  EXPECT_EQ(read(STCTRL) & ST_COUNT, 0U) << "the read cleared it";
  at(t0 + 200 * clk());
  write(STCTRL, ST_ENABLE | ST_CLK_SRC | ST_INTEN);  // a write of STCTRL leaves it
  write(STCURRENT, 12345);
  EXPECT_EQ(read(STCTRL) & ST_COUNT, 0U);
  EXPECT_EQ(read(STCURRENT), 0U) << "any write clears the counter";
  // The cleared counter reloads on the next clock and wraps 100 clocks after the write.
  at(t0 + 300 * clk());
  EXPECT_EQ(pend_times(), std::vector<Ticks>{t0 + 300 * clk()});
}

TEST_F(SysTickTest, ANewReloadTakesEffectAtTheNextWrap) {
  start(99, run | ST_CLK_SRC);
  const Ticks t0 = now;
  at(t0 + 50 * clk());
  write(STRELOAD, 199);
  EXPECT_EQ(read(STCURRENT), 50U);
  at(t0 + 500 * clk());
  EXPECT_EQ(pend_times(), (std::vector<Ticks>{t0 + 100 * clk(), t0 + 300 * clk(), t0 + 500 * clk()}));
}

TEST_F(SysTickTest, DisablingFreezesTheCountAndAReloadOfZeroStopsAtZero) {
  start(99, run | ST_CLK_SRC);
  const Ticks t0 = now;
  at(t0 + 31 * clk());
  write(STCTRL, ST_CLK_SRC);
  at(t0 + 1000 * clk());
  EXPECT_EQ(read(STCURRENT), 69U);
  EXPECT_TRUE(nvic.pended.empty());
  EXPECT_EQ(scheduler.next(), vboard::never);
  // Enabled again it goes on from there.
  write(STRELOAD, 0);
  write(STCTRL, run | ST_CLK_SRC);
  at(now + 69 * clk());
  EXPECT_EQ(nvic.pended.size(), 1U);
  EXPECT_EQ(scheduler.next(), vboard::never) << "STRELOAD 0: no further wrap";
}

TEST_F(SysTickTest, ASystemClockChangeRetimesTheCountInProgress) {
  start(15'999, run | ST_CLK_SRC);  // 1 ms at 16 MHz
  const Ticks t0 = now;
  const Ticks half_ms = 500 * period_of(1'000'000);
  at(t0 + half_ms);
  clocks.set(32'000'000, now);  // the 8,000 counts left take 0.25 ms
  at(t0 + 2 * half_ms);
  EXPECT_EQ(pend_times(), std::vector<Ticks>{t0 + half_ms + half_ms / 2});
  EXPECT_EQ(scheduler.next(), t0 + 2 * half_ms + half_ms / 2) << "then every 0.5 ms";
}

TEST_F(SysTickTest, ThePioscClockIgnoresSystemClockChanges) {
  start(3'999, run);
  const Ticks t0 = now;
  clocks.set(80'000'000, now);
  at(t0 + 1000 * period_of(1'000'000));
  EXPECT_EQ(pend_times(), std::vector<Ticks>{t0 + 1000 * period_of(1'000'000)});
}

}  // namespace
}  // namespace models_test
