/*
 * Supplies the process's time from whichever clock is placed, falling back to the system clock
 * while the pointer is null. now(), monotonic() and sleepFor() look the pointer up at each call,
 * so a UseClock takes effect at once in all threads. A ManualClock keeps both its scales and its
 * count of sleepers under one mutex, and advance() wakes those waiting in sleep().
 */
#include "clock.h"

#include <time.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace crew {

namespace {

// Constant-initialized: read by other files' start-up code too.
constinit SystemClock systemClock;
constinit std::atomic<Clock*> placed{nullptr};

}  // namespace

double SystemClock::wall() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(ns) / 1e9;
}

double SystemClock::wallCoarse() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemClock::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

ManualClock::ManualClock() : ManualClock(systemClock.wall(), systemClock.monotonic()) {}

ManualClock::ManualClock(double wall, double monotonic) : wall_(wall), monotonic_(monotonic) {}

double ManualClock::wall() {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

double ManualClock::monotonic() {
  std::lock_guard<std::mutex> g(mu_);
  return monotonic_;
}

void ManualClock::sleep(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // The deadline is fixed on entry: at 100, sleep(5) waits for 105, so advances of 3 and then 2
  // end it.
  double until = monotonic_ + seconds;
  ++sleepers_;
  // The wait gives up the mutex only once it is registered, so a test that sees this sleeper
  // counted can advance without the wake-up being missed.
  moved_.wait(l, [&] { return monotonic_ >= until; });
  --sleepers_;
}

void ManualClock::advance(double seconds) {
  {
    std::lock_guard<std::mutex> g(mu_);
    wall_ += seconds;
    monotonic_ += seconds;
  }
  moved_.notify_all();
}

int ManualClock::sleepers() {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

Clock& processClock() {
  Clock* c = placed.load(std::memory_order_acquire);
  return c ? *c : systemClock;
}

// Keeps the clock it displaced, so these can nest, provided they end in reverse order.
UseClock::UseClock(Clock& clock) : previous_(placed.exchange(&clock, std::memory_order_acq_rel)) {}

UseClock::~UseClock() { placed.store(previous_, std::memory_order_release); }

double now() { return processClock().wall(); }

double monotonic() { return processClock().monotonic(); }

void sleepFor(double seconds) { processClock().sleep(seconds); }

}  // namespace crew
