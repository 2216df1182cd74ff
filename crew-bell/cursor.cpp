/*
 * Tickets stay in an ordered set until settled, and each block's id queues behind the last ticket
 * issued before it. Settling tickets or ending a block moves the position past the marks below the
 * lowest open ticket. One mutex guards this state, file writes included.
 */
#include "cursor.h"

#include "clock.h"
#include "json.h"
#include "statedir.h"

#include <unistd.h>

namespace crew {

CursorKeeper::CursorKeeper(std::function<double()> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return monotonic(); };
}

std::uint64_t CursorKeeper::queued() {
  std::lock_guard<std::mutex> g(mu_);
  std::uint64_t t = next_++;
  open_.insert(t);
  return t;
}

void CursorKeeper::settled(std::uint64_t ticket) {
  std::lock_guard<std::mutex> g(mu_);
  open_.erase(ticket);
  advance(false);
}

void CursorKeeper::settled(const std::vector<std::uint64_t>& tickets) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto t : tickets) open_.erase(t);
  advance(true);
}

void CursorKeeper::blockEnded(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (id.size() > kMaxCursorId) {
    if (!warned_) logf("event id of %zu bytes not kept as the stream position", id.size());
    warned_ = true;
    return;
  }
  // With tickets 1 and 2 issued, next_ is 3 and the mark holds 2: ticket 3, issued later, cannot
  // delay it.
  marks_.emplace_back(next_ - 1, id);
  advance(false);
}

void CursorKeeper::forget() {
  std::lock_guard<std::mutex> g(mu_);
  marks_.clear();
  saved_.clear();
  want_.clear();
  ::unlink(path("cursor.json").c_str());
}

void CursorKeeper::flush() {
  std::lock_guard<std::mutex> g(mu_);
  write();
}

void CursorKeeper::flushDue() {
  std::lock_guard<std::mutex> g(mu_);
  if (clock_() - lastWrite_ >= kWriteEvery) write();
}

void CursorKeeper::write() {
  if (want_.empty() || want_ == saved_) return;
  // Written under the lock, so that positions reach the file in order.
  if (writeJSON("cursor.json", Json{{"cursor", want_}})) saved_ = want_;
  // Set after a failed write too, so timed retries wait kWriteEvery; saved_ keeps its old value,
  // leaving want_ still due.
  lastWrite_ = clock_();
}

void CursorKeeper::advance(bool now) {
  std::uint64_t low = open_.empty() ? UINT64_MAX : *open_.begin();
  // Marks are in ticket order, so the first blocked one ends the search.
  while (!marks_.empty() && marks_.front().first < low) {
    want_ = std::move(marks_.front().second);
    marks_.pop_front();
  }
  if (now || clock_() - lastWrite_ >= kWriteEvery) write();
}

}  // namespace crew
