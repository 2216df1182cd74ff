// The event stream's saved position (cursor.json). It moves past an event
// only once the event is written down: as it arrives (the hub's arrival
// journal), or, when that could not be written, once the router has
// journaled its batch. So a hub killed with such an event still waiting in
// memory is sent it again when it reconnects; claims make such a replay
// harmless.
//
// The file is written once per routed batch, and otherwise at most once a
// second (plus at the stop and before a reconnect): a burst of blocks the
// router never sees must not cost a file replacement each. A hub killed
// meanwhile resumes from a slightly older position, which is harmless for
// the same reason.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace crew {

// Longest event id kept as the position: the server refuses longer
// Last-Event-ID headers, which would stop every reconnect for good.
inline constexpr std::size_t kMaxCursorId = 1024;

class CursorKeeper {
 public:
  // clock: seconds on a steady scale (the process's monotonic clock unless
  // a test gives its own).
  explicit CursorKeeper(std::function<double()> clock = {});
  // An event was handed to the router: its ticket.
  std::uint64_t queued();
  // One event dropped on purpose (it stays on the server).
  void settled(std::uint64_t ticket);
  // The router journaled (or dropped) the events of a batch.
  void settled(const std::vector<std::uint64_t>& tickets);
  // A block carrying this id has been read whole; the position may move to
  // it once every event queued so far is settled.
  void blockEnded(const std::string& id);
  // Forgets the saved position (the server refused to resume from it).
  void forget();
  // Writes a position not yet saved: now, or only when the last write is a
  // second old.
  void flush();
  void flushDue();
  static constexpr double kWriteEvery = 1.0;

 private:
  void advance(bool now);  // with mu_ held
  void write();            // with mu_ held
  std::function<double()> clock_;
  double lastWrite_ = -1e18;
  std::string want_;
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::set<std::uint64_t> open_;
  std::deque<std::pair<std::uint64_t, std::string>> marks_;  // last ticket at the block's end, its id
  std::string saved_;
  bool warned_ = false;
};

}  // namespace crew
