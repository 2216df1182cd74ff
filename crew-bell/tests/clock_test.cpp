/*
 * Checks the system clock against the C library, the manual clock's arithmetic and sleepers, and
 * the process-wide clock that UseClock replaces for a scope. Where a thread sleeps on a manual
 * clock, the test waits until sleepers() counts it before advancing; an earlier advance would not
 * count towards that sleep.
 */
#include "clock.h"

#include "test_util.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;

TEST(Clocks, SystemClockReadsTheSystemsTime) {
  SystemClock c;
  double wall = c.wall();
  // std::time gives whole seconds, so the two may differ by almost one even when read together.
  EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 2);
  // Only the coarse reading may lag, and by little.
  EXPECT_NEAR(c.wallCoarse(), wall, 0.5);
  double m = c.monotonic();
  EXPECT_GE(c.monotonic(), m);
}

TEST(Clocks, ManualClockMovesOnlyWhenAdvanced) {
  // These fractions are exact in binary, so the sums can be compared for equality.
  ManualClock c(1700000000.25, 50);
  EXPECT_EQ(c.wall(), 1700000000.25);
  EXPECT_EQ(c.monotonic(), 50);
  c.advance(90.5);
  EXPECT_EQ(c.wall(), 1700000090.75);
  EXPECT_EQ(c.monotonic(), 140.5);
  // Started without readings: where the system clock is.
  ManualClock here;
  EXPECT_NEAR(here.wall(), SystemClock().wall(), 2);
  EXPECT_NEAR(here.monotonic(), SystemClock().monotonic(), 2);
}

TEST(Clocks, ASleeperWakesOnceTheClockHasMovedFarEnough) {
  ManualClock c(0, 0);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    c.sleep(10);
    woke = true;
  });
  ASSERT_TRUE(eventually([&] { return c.sleepers() == 1; }));
  c.advance(4);
  // 4 + 5.5 leaves the sleeper half a second short of 10; the next 0.5 reaches it exactly, which
  // is enough.
  c.advance(5.5);
  EXPECT_FALSE(woke);
  EXPECT_EQ(c.sleepers(), 1);
  c.advance(0.5);
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  EXPECT_EQ(c.sleepers(), 0);
  sleeper.join();
  // Nothing to wait for.
  c.sleep(0);
  // Returning is the check here: nobody advances the clock, so a real wait would hang the test.
  c.sleep(-1);
}

TEST(Clocks, TheProcessReadsThePlacedClock) {
  ManualClock outer(1000, 10);
  ManualClock inner(2000, 20);
  {
    UseClock useOuter(outer);
    EXPECT_EQ(now(), 1000);
    EXPECT_EQ(monotonic(), 10);
    {
      // Placed clocks nest. Advancing the inner one leaves the outer at 1000, which is read again
      // once this scope ends.
      UseClock useInner(inner);
      EXPECT_EQ(&processClock(), &inner);
      inner.advance(5);
      EXPECT_EQ(now(), 2005);
      EXPECT_EQ(monotonic(), 25);
    }
    EXPECT_EQ(now(), 1000);
    // A pause of the process waits on it too.
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
      sleepFor(30);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return outer.sleepers() == 1; }));
    outer.advance(30);
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    sleeper.join();
  }
  // The system's again.
  EXPECT_NEAR(now(), SystemClock().wall(), 2);
}

}  // namespace
}  // namespace crew
