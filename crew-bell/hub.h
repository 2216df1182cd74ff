// The hub: the one long-lived process per user that holds the event-stream
// connection and serves the loopback interface. This is the record its tasks
// share; hub_process.h starts, finds and runs it.
#pragma once

#include "chat_cache.h"
#include "clock.h"
#include "cursor.h"
#include "durations.h"
#include "event.h"
#include "json.h"
#include "net.h"
#include "transfers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace crew {

// Connection status of the leader loop, behind its own lock.
class LinkStatus {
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
    changes_.fetch_add(1);
  }
  View get() const {
    std::lock_guard<std::mutex> g(mu_);
    return view_;
  }
  // Counts the changes: a view got with the same count is still the view,
  // which a caller can tell without the lock.
  std::uint64_t changes() const { return changes_.load(); }

 private:
  mutable std::mutex mu_;
  View view_;
  std::atomic<std::uint64_t> changes_{0};
};

// The leader loop's hold on its connection to the event stream. The loop
// reads the token only before it connects, so a change of sign-in ends the
// connection and cuts the loop's wait short: after a sign-out no events keep
// coming for the chats of a computer that is signed out, and after a sign-in
// the stream comes back with the new token at once.
class StreamLink {
 public:
  // Taken by the loop before it reads the token.
  std::uint64_t turn() const;
  // The cancel of the connection about to be opened with a token read at
  // that turn; nothing when the sign-in has changed since.
  std::shared_ptr<Cancel> open(std::uint64_t turn);
  // The same for the loop's own browser sign-in while it finds no token,
  // which a sign-in made elsewhere makes pointless.
  std::shared_ptr<Cancel> watch(std::uint64_t turn);
  void close(const std::shared_ptr<Cancel>& connection);
  // Waits up to the seconds, less when the sign-in changes after that turn.
  void pause(double seconds, std::uint64_t turn);
  // The sign-in changed: ends the open connection and any pause. signedOut
  // says the person signed out here, and the loop then leaves the browser
  // alone until it connects again.
  void restart(bool signedOut);
  bool signedOut() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t turn_ = 0;
  std::shared_ptr<Cancel> open_;
  bool signedOut_ = false;
};

// Timings of the hub's loops; tests shorten them.
struct HubTimings {
  double tick = 60;        // between idle checks
  double idleAfter = 900;  // since the last authorized request
  double claimAge = 3 * kDay;
  double batch = 1.5;                // events routed together
  double flushEvery = 3;             // delivered-ids report
  double flushBackoff = 30;          // extra pause after a failed report
  double releaseEvery = 5;           // spaced-notice release pass
  double spacing = 120;              // between two notices of one quiet thread
  std::size_t batchLimit = 1000;     // events in one batch (one acknowledgement call)
  std::size_t backlogRoom = 100000;  // events that may wait for the router
  double stopGrace = 2.5;            // a stopped hub finishes its batch within this
  TransferTimings transfer;
  // The factor the windows above were given; the Codex bridge's waits follow
  // it too (codex_pipe.h).
  double scale = 1;
};
// The timings, with the changes of KELVRA_DAVID_TEST_HUB_TIMINGS when set: a
// test that runs the program's hub as a process of its own cannot hand it
// timings, so it shortens them this way.
HubTimings hubTimings();
// The timings with changes given as a JSON object: "tick" and "idle" in
// seconds replace the tick and idleAfter, and "scale" multiplies the delivery
// windows (batch, flushEvery, flushBackoff, releaseEvery, spacing) and the
// transfers' timings. Values
// that are not positive numbers, and text that is no object, change nothing.
HubTimings hubTimings(std::string_view changes);

// The events the stream has handed over and the router has not yet taken
// into a batch, written down as they come (incoming.jsonl): a hub killed or
// stopped while they wait for their batch routes them at its next start. The
// server cannot be relied on for them: it sends a reconnecting hub again only
// what came after the saved position, and nothing at all to a hub that has
// not saved one yet.
//
// Each event is one line {"event", "n"}, numbered in the order it came; the
// router takes events in that order, so one line {"taken": n} says that
// every event up to n is in its hands (its own journal holds them from then
// on). Once all are taken the file goes; while some always wait, it is
// rewritten with only those now and then.
class ArrivalJournal {
 public:
  explicit ArrivalJournal(std::string name = "incoming.jsonl") : name_(std::move(name)) {}
  ~ArrivalJournal();
  ArrivalJournal(const ArrivalJournal&) = delete;
  ArrivalJournal& operator=(const ArrivalJournal&) = delete;

  // Writes the event down; its number, 0 when it could not be written.
  std::uint64_t add(const Event& event);
  // Every event up to the number is in the router's hands.
  void taken(std::uint64_t upto);
  // At the start, before the first add: what an earlier hub wrote down and
  // its router never took, in the order it came, each with its number. The
  // journal keeps them until they are taken again.
  std::vector<std::pair<std::uint64_t, Event>> recover();

  // Lines in the file beyond which taken events are dropped from it (when
  // they are also the larger part).
  static constexpr std::size_t kRewriteAfter = 4096;

 private:
  bool open();     // with mu_ held
  void close();    // with mu_ held
  void rewrite();  // with mu_ held: only the events not taken stay
  std::string name_;
  std::mutex mu_;
  int fd_ = -1;
  bool cut_ = false;      // the file's last line lacks its newline
  bool failing_ = false;  // the last write failed (and was logged)
  std::uint64_t next_ = 1;
  std::uint64_t taken_ = 0;
  std::size_t lines_ = 0;  // lines in the file
};

// One event on its way to the router.
struct Arrival {
  Event event;
  std::uint64_t ticket = 0;   // its place in the stream position; 0 for none
  double at = 0;              // when it arrived, on the monotonic clock
  bool recovered = false;     // of the batch a killed hub left unfinished
  std::uint64_t written = 0;  // its number in the arrival journal; 0 for none
};

// Events waiting for the router. The stream reader adds to it without ever
// waiting for the router, also while a batch is routed, so a slow
// acknowledgement does not make an ordinary burst overflow it; only a router
// that falls behind by the whole room lets events drop (they stay in the
// server's inbox).
struct Backlog {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Arrival> items;
  bool routing = false;  // a batch is being routed
};

class Hub {
 public:
  Hub(bool keepFlag, std::string bearer, HubTimings timings);
  // Cancels the errands and waits for them.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const bool keep;
  const std::string token;
  const HubTimings timings;
  LinkStatus live;
  Backlog backlog;
  ArrivalJournal arrivals;
  CursorKeeper cursor;
  // Saved copies of the thread list and threads.
  ChatCache chats;
  // Uploads and downloads, in memory only.
  TransferList transfers;
  StreamLink link;
  // Serializes the spaced-notice release passes of the hub's tasks.
  std::mutex spacing;
  // Set when the hub is asked to stop: no new batch is started.
  std::atomic<bool> stopping{false};

  // Takes one event's bytes from the event stream: written down, then
  // queued for the router.
  void arrived(const std::string& bytes);
  // Stops taking batches and waits (up to the grace time) for the batch and
  // the spaced pass in progress to finish.
  void stop();

  // Raises the change version and wakes every waiting poll.
  void bump();
  std::int64_t version();
  // Waits until the version moves past `seen` or the time passes; the version
  // then. Holds no lock while it waits.
  std::int64_t waitForChange(std::int64_t seen, double seconds);
  void touchClient();
  // The hub may end now.
  bool idle();

  // Runs work that goes on after its request has been answered (a browser
  // sign-in waits for the person for minutes) on a thread of its own. The
  // work is given a cancel that the hub's end sets, and the hub waits for
  // it then: no errand is left holding a hub that is gone.
  void errand(std::function<void(const std::shared_ptr<Cancel>&)> work);

 private:
  struct Errand {
    std::thread thread;
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex errandsMu_;
  std::vector<Errand> errands_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t version_ = 0;
  // Set by every request, so kept without the lock.
  std::atomic<double> lastClient_;
};

}  // namespace crew
