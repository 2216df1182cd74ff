// The program's clock: wall time, a steady scale, and the pauses of its
// loops. Everything reads the process's clock, which is the system's unless a
// test puts a clock of its own in place, so that a test moves time on instead
// of waiting for it to pass.
#pragma once

#include <condition_variable>
#include <mutex>

namespace crew {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970 with a fraction.
  virtual double wall() = 0;
  // The wall time as it can be read without a system call; it may lag a few
  // milliseconds behind.
  virtual double wallCoarse() { return wall(); }
  // Seconds on a steady scale: never set back, its start means nothing.
  virtual double monotonic() = 0;
  // Returns once the clock has moved on by the seconds.
  virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double wall() override;
  double wallCoarse() override;
  double monotonic() override;
  void sleep(double seconds) override;
};

// A clock that moves only when a test advances it.
class ManualClock final : public Clock {
 public:
  // At the system clock's readings, so that its times compare sensibly with
  // those of files and of other processes.
  ManualClock();
  ManualClock(double wall, double monotonic);
  double wall() override;
  double monotonic() override;
  // Waits (for ever) until advance() has moved the clock past the seconds.
  void sleep(double seconds) override;
  // Moves both scales on and wakes the sleepers whose time has come.
  void advance(double seconds);
  // How many wait in sleep() now: a test moves the clock on once the thread
  // it steers is asleep.
  int sleepers();

 private:
  std::mutex mu_;
  std::condition_variable moved_;
  double wall_;
  double monotonic_;
  int sleepers_ = 0;
};

// The clock the process reads.
Clock& processClock();

// While it lives, the process reads the given clock (which must outlive it,
// and everything that sleeps on it).
class UseClock {
 public:
  explicit UseClock(Clock& clock);
  ~UseClock();
  UseClock(const UseClock&) = delete;
  UseClock& operator=(const UseClock&) = delete;

 private:
  Clock* previous_;
};

// The process's clock: its wall time, its steady scale, and a pause on it.
double now();
double monotonic();
void sleepFor(double seconds);

}  // namespace crew
