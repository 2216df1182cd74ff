// The event stream's side of the server: the queue of events waiting for a
// listener, the events already written (so that a reconnecting listener can
// have what came after its Last-Event-ID again), the stream mode set by
// tests, and the bookkeeping of open streams. The HTTP layer drives each open
// stream through next().
#pragma once

#include "answer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace teamserver {

// How much of what was written is kept for replay: a long test run must not
// grow the server without end.
struct ReplayMemory {
  std::size_t events = 100000;
  std::size_t bytes = std::size_t{128} << 20;
};

class EventHub {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode { Normal, Refuse401, Refuse503, End, Silent };

  // Writes are gathered up to about this size, so that a burst goes out in
  // a few large writes rather than one small write per event.
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  // How a new listen request is answered.
  struct Admission {
    Mode mode = Mode::Normal;
    std::string retryAfter;  // for Refuse503; empty: no Retry-After header
    // The Last-Event-ID names nothing this server wrote, and it was told to
    // refuse such a request.
    bool unknownRefused = false;
  };

  // One event as it goes on the wire; raw text has no id.
  struct Event {
    std::optional<std::string> id;
    std::string text;
  };

  // One open stream.
  struct Conn {
    long long generation = 0;
    Clock::time_point lastWrite;
    std::deque<std::string> replay;  // written before, due again ahead of the queue
  };

  struct Next {
    enum Kind { Send, Done, Idle } kind = Idle;
    std::string text;             // what to write: events back to back, or a keep-alive
    std::size_t replayed = 0;     // replayed events at the start of text
    std::vector<Event> events;    // the queued events in text, in order
  };

  explicit EventHub(ReplayMemory memory = {}) : memory_(memory) {}

  // Records the request's Last-Event-ID (or its absence) and answers how to
  // treat it.
  Admission admit(const std::optional<std::string>& lastEventId);

  // A stream whose Last-Event-ID names an event written before gets what was
  // written after that event again first.
  Conn open(const std::optional<std::string>& lastEventId = std::nullopt);
  void close();

  // What the stream should do now: send queued events (replays first) or a
  // keep-alive, end, or nothing yet (after waiting at most `tick`, so that
  // the caller can see whether its client is still there).
  Next next(Conn& conn, std::chrono::milliseconds tick);
  // After `next` went out: its events count as written and can be replayed.
  void wrote(Next& next);
  // After `next` could not be written: its queued events go back to the
  // front of the queue (replays stay remembered and need no handing back).
  void putBack(Next& next);

  // Control side.
  Answer inject(const json& body);
  Answer configure(const json& body);
  json settings();
  json streams();
  void endAll();

  void reset();
  // Ends every stream for good; new ones end at once.
  void stop();
  // Waits up to `seconds` until no stream is open; true when none is.
  bool waitClosed(double seconds);

 private:
  json settingsLocked() const;
  void rememberLocked(Event event);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  Mode mode_ = Mode::Normal;
  std::string retryAfter_;
  long long keepaliveMs_ = 15000;
  bool refuseUnknown_ = false;
  long long generation_ = 0;  // a change ends the streams opened before it
  long long nextEvent_ = 1;
  int open_ = 0;
  json lastEventIds_ = json::array();
  bool stopped_ = false;

  // Events written, oldest first; written_[i] was the (firstWritten_ + i)th.
  // An id sent more than once is found at its latest writing.
  ReplayMemory memory_;
  std::deque<Event> written_;
  long long firstWritten_ = 0;
  std::size_t writtenBytes_ = 0;
  std::unordered_map<std::string, long long> writtenAt_;
  long long sent_ = 0;
  long long replayed_ = 0;
};

}  // namespace teamserver
