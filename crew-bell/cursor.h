// The event stream's saved position (cursor.json). It moves past an event
// only once the router has journaled it, so that a hub killed with events
// still waiting in memory is sent them again when it reconnects; claims make
// such a replay harmless.
#pragma once

#include <cstdint>
#include <deque>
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
  // An event was handed to the router: its ticket.
  std::uint64_t queued();
  // The router journaled (or dropped on purpose) the events of these tickets.
  void settled(std::uint64_t ticket);
  void settled(const std::vector<std::uint64_t>& tickets);
  // A block carrying this id has been read whole; the position may move to
  // it once every event queued so far is settled.
  void blockEnded(const std::string& id);
  // Forgets the saved position (the server refused to resume from it).
  void forget();

 private:
  void advance();  // with mu_ held
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::set<std::uint64_t> open_;
  std::deque<std::pair<std::uint64_t, std::string>> marks_;  // last ticket at the block's end, its id
  std::string saved_;
  bool warned_ = false;
};

} // namespace crew
