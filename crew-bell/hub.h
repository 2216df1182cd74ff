// The hub: the one long-lived process per user that holds the event-stream
// connection and serves the loopback interface; how other processes start
// it, find it and replace an older one; and the record its tasks share.
#pragma once

#include "json.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>

namespace crew {

// Connection status of the leader loop, behind its own lock.
class status {
 public:
  struct View {
    bool leader = false;
    bool connected = false;
    std::string lastError;
  };
  template <class Change>
  void set(Change change) {
    std::lock_guard<std::mutex> g(mu_);
    change(view_);
  }
  View get() const {
    std::lock_guard<std::mutex> g(mu_);
    return view_;
  }

 private:
  mutable std::mutex mu_;
  View view_;
};

// Timings of the hub's loops; tests shorten them.
struct HubTimings {
  double tick = 60;        // between idle checks
  double idleAfter = 900;  // since the last authorized request
  double claimAge = 259200;
  double batch = 1.5;          // events routed together
  double flushEvery = 3;       // delivered-ids report
  double flushBackoff = 30;    // extra pause after a failed report
  double releaseEvery = 5;     // spaced-notice release pass
  double spacing = 120;        // between two notices of one quiet thread
};
// The timings, with KELVRA_DAVID_TEST_HUB_TICK and KELVRA_DAVID_TEST_HUB_IDLE
// applied when set, and the delivery windows multiplied by
// KELVRA_DAVID_TEST_TIME_SCALE.
HubTimings hubTimings();

// A queue with a fixed room; writers never wait.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t room) : room_(room) {}
  // False when the queue is full or closed.
  bool tryPush(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_ || items_.size() >= room_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Waits up to the time for an item; nothing on time-out or when closed and
  // empty.
  std::optional<T> pop(double seconds) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t room_;
  bool closed_ = false;
};

class hub {
 public:
  hub(bool keepFlag, std::string bearer, HubTimings timings);

  const bool keep;
  const std::string token;
  const HubTimings timings;
  status live;
  // Events from the team server, waiting for the router.
  BoundedQueue<Json> incoming{256};

  // Takes one event's bytes from the event stream.
  void arrived(const std::string& bytes);

  // Raises the change version and wakes every waiting poll.
  void bump();
  std::int64_t version();
  // Waits until the version moves past `seen` or the time passes; the version
  // then. Holds no lock while it waits.
  std::int64_t waitForChange(std::int64_t seen, double seconds);
  void touchClient();
  // The hub may end now.
  bool idle();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t version_ = 0;
  double lastClient_;
};

// Makes sure a hub runs, starting one when none does. Silent. The executable
// defaults to this program's own.
void ensureHub(const std::string& executable = {});
// Another process holds leader.lock.
bool hubRunning();
// Ends a running hub whose version is earlier than this program's; true when
// it ended and the lock is free.
bool replaceHub(bool force);
// Version a is earlier than version b (two or three unsigned numbers).
bool earlierHubVersion(std::string_view a, std::string_view b);
// A path whose last element names a test executable.
bool testBinary(std::string_view path);
// The process runs this program as a hub.
bool isHubProcess(long pid);
// Removes claim folders older than the age (72 hours by default).
void cleanClaims(double maxAge = 259200);
// The hub process itself; its exit code.
int runHub(bool keep);

} // namespace crew
