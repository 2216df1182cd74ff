#include "cursor.h"

#include "json.h"
#include "statedir.h"

#include <unistd.h>

namespace crew {

std::uint64_t CursorKeeper::queued() {
  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t t = next_++;
  open_.insert(t);
  return t;
}

void CursorKeeper::settled(std::uint64_t ticket) { settled(std::vector<std::uint64_t>{ticket}); }

void CursorKeeper::settled(const std::vector<std::uint64_t>& tickets) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto t : tickets) open_.erase(t);
  advance();
}

void CursorKeeper::blockEnded(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (id.size() > kMaxCursorId) {
    if (!warned_) logf("event id of %zu bytes not kept as the stream position", id.size());
    warned_ = true;
    return;
  }
  marks_.emplace_back(next_ - 1, id);
  advance();
}

void CursorKeeper::forget() {
  std::lock_guard<std::mutex> g(mu_);
  marks_.clear();
  saved_.clear();
  ::unlink(path("cursor.json").c_str());
}

void CursorKeeper::advance() {
  std::uint64_t low = open_.empty() ? UINT64_MAX : *open_.begin();
  bool moved = false;
  std::string id;
  while (!marks_.empty() && marks_.front().first < low) {
    id = std::move(marks_.front().second);
    marks_.pop_front();
    moved = true;
  }
  // Written under the lock, so that positions reach the file in order.
  if (moved && id != saved_ && writeJSON("cursor.json", Json{{"cursor", id}})) saved_ = id;
}

} // namespace crew
