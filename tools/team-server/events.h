// The event stream's side of the server: the queue of events waiting for a
// listener, the stream mode set by tests, and the bookkeeping of open
// streams. The HTTP layer drives each open stream through next().
#pragma once

#include "answer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace teamserver {

class EventHub {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode { Normal, Refuse401, Refuse503, End, Silent };

  // How a new listen request is answered.
  struct Admission {
    Mode mode = Mode::Normal;
    std::string retryAfter;  // for Refuse503; empty: no Retry-After header
  };

  // One open stream.
  struct Conn {
    long long generation = 0;
    Clock::time_point lastWrite;
  };

  struct Next {
    enum Kind { Send, Done, Idle } kind = Idle;
    std::string text;
    bool requeue = false;  // hand back with putBack() when it could not be sent
  };

  // Records the request's Last-Event-ID (or its absence) and answers how to
  // treat it.
  Admission admit(const std::optional<std::string>& lastEventId);

  Conn open();
  void close();

  // What the stream should do now: send a queued item or a keep-alive, end,
  // or nothing yet (after waiting at most `tick`, so that the caller can see
  // whether its client is still there).
  Next next(Conn& conn, std::chrono::milliseconds tick);
  void putBack(std::string text);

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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // whole SSE blocks or raw text
  Mode mode_ = Mode::Normal;
  std::string retryAfter_;
  long long keepaliveMs_ = 15000;
  long long generation_ = 0;  // a change ends the streams opened before it
  long long nextEvent_ = 1;
  int open_ = 0;
  json lastEventIds_ = json::array();
  bool stopped_ = false;
};

}  // namespace teamserver
