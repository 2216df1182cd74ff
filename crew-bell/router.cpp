#include "router.h"

#include "delivery.h"

#include "digest.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "net.h"
#include "notices.h"
#include "platform.h"
#include "session_routes.h"
#include "settings.h"
#include "spaced_notices.h"
#include "state_file.h"
#include "statedir.h"
#include "wording.h"
#include "work_answers.h"

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace crew {

namespace {

// Waits for the next batch: the first event in the backlog and every later
// one that arrived within the batch window of it, up to the first written in
// person. Events a killed hub left unfinished form a batch of their own at
// once. Empty when the hub stops.
std::vector<Arrival> nextBatch(Hub& h) {
  Backlog& b = h.backlog;
  std::unique_lock<std::mutex> l(b.mu);
  // While idle, a stream position that waits for its write is written.
  while (!b.cv.wait_for(l, std::chrono::duration<double>(CursorKeeper::kWriteEvery),
                        [&] { return h.stopping.load() || !b.items.empty(); })) {
    h.cursor.flushDue();
  }
  if (h.stopping) return {};
  std::vector<Arrival> batch;
  if (b.items.front().recovered) {
    while (!b.items.empty() && b.items.front().recovered) {
      batch.push_back(std::move(b.items.front()));
      b.items.pop_front();
    }
  } else {
    double deadline = b.items.front().at + h.timings.batch;
    while (batch.size() < h.timings.batchLimit && (batch.empty() || !batch.back().event.byPerson)) {
      if (b.items.empty()) {
        // Waited for as a span, so that the window follows whichever clock
        // the process runs on.
        auto left = std::chrono::duration<double>(std::max(0.0, deadline - monotonic()));
        if (!b.cv.wait_for(l, left, [&] { return h.stopping.load() || !b.items.empty(); })) break;
        if (h.stopping) {
          // Never journaled: the stream position has not moved past them.
          for (auto it = batch.rbegin(); it != batch.rend(); ++it) b.items.push_front(std::move(*it));
          return {};
        }
        continue;
      }
      const Arrival& next = b.items.front();
      if (!batch.empty() && (next.at > deadline || next.recovered)) break;
      batch.push_back(std::move(b.items.front()));
      b.items.pop_front();
    }
  }
  b.routing = true;
  b.cv.notify_all();
  return batch;
}

}  // namespace

void router(Hub& h) {
  Journal journal("routing.jsonl");
  while (true) {
    std::vector<Arrival> batch = nextBatch(h);
    if (batch.empty()) return;
    std::vector<Event> events;
    std::vector<std::uint64_t> tickets;
    std::uint64_t written = 0;
    events.reserve(batch.size());
    for (auto& a : batch) {
      events.push_back(std::move(a.event));
      if (a.ticket) tickets.push_back(a.ticket);
      written = std::max(written, a.written);
    }
    bool journaled = journal.begin(events);
    // Journaled: a hub killed from here on finishes the batch at its next
    // start, so neither the stream nor the arrival journal need keep it.
    if (journaled) {
      h.cursor.settled(tickets);
      h.arrivals.taken(written);
    }
    route(h, events, journaled ? &journal : nullptr);
    if (journaled) {
      journal.end();
    } else {
      h.cursor.settled(tickets);
      h.arrivals.taken(written);
    }
    h.bump();
    std::lock_guard<std::mutex> g(h.backlog.mu);
    h.backlog.routing = false;
    h.backlog.cv.notify_all();
  }
}

void route(Hub& h, const std::vector<Event>& batch, Journal* journal) {
  State state = readState();
  std::vector<Event> ready, spaced, held;
  std::vector<std::string> reasons, seen;
  for (const auto& e : batch) {
    std::string name = eventClaimName(e);
    if (name.empty() || !claimFolder(name)) {
      seen.push_back(name);
      continue;
    }
    std::string reason = whyHeld(e.thread, state);
    if (reason.empty()) {
      (!e.interrupt || *e.interrupt ? ready : spaced).push_back(e);
      continue;
    }
    held.push_back(e);
    reasons.push_back(reason);
  }
  if (journal) journal->done(seen);
  if (!held.empty()) {
    auto taken = routeWorkBatch(held, state, true);
    int count = 0;
    std::vector<Activity> lines;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (taken[i]) continue;
      ++count;
      lines.push_back({"held", "Held (" + reasons[i] + "): " + lineOf(held[i]), itemExtra(held[i])});
    }
    if (count) updateState([count](State& s) { s.addHeld(count); });
    if (journal) journal->done(namesOf(held));
    recordMany(lines);
  }
  if (!spaced.empty()) {
    if (queueSpaced(spaced)) {
      if (journal) journal->done(namesOf(spaced));
      releaseSpaced(h);
    } else {
      // The spaced queue cannot be read: delivered at once rather than lost.
      ready.insert(ready.end(), spaced.begin(), spaced.end());
    }
  }
  if (!ready.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : ready) ids.push_back(e.id.text);
    deliverReady(std::move(ready), ackStates(ids, false), state, journal);
  }
}

void recoverRouting(Hub& h) {
  auto left = Journal::leftover("routing.jsonl");
  std::vector<Event> again;
  if (!left.empty()) {
    // A notice written just before the kill, not yet marked done, is found
    // where it went.
    auto placed = placedIds(true);
    for (auto& e : left) {
      // An event known by its content has no id to be found by.
      if (e.ownId && placed.count(e.id.text)) continue;
      again.push_back(std::move(e));
    }
    logf("finishing %zu events of an interrupted batch", again.size());
  }
  // Events that had not reached a batch were never claimed by the hub that
  // read them: a claim one of them has is of the same event routed before
  // (sent twice), and stands.
  auto waiting = h.arrivals.recover();
  if (!waiting.empty()) logf("routing %zu events that waited for their batch when the hub stopped", waiting.size());
  std::lock_guard<std::mutex> g(h.backlog.mu);
  // In front of everything, as one batch: their claims are given up so that
  // they are routed again, and the journal stays until that batch replaces
  // it.
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    releaseClaim(eventClaimName(*it));
    h.backlog.items.push_front(Arrival{std::move(*it), 0, monotonic(), true});
  }
  // Then the waiting ones, in the order they came, with their window long
  // over: nothing holds them back.
  for (auto& [n, e] : waiting) h.backlog.items.push_back(Arrival{std::move(e), 0, -1e9, false, n});
  h.backlog.cv.notify_all();
}

bool flushDeliveredOnce(Hub& h) {
  auto lines = takeLines("delivered.jsonl", "delivered");
  if (lines.empty()) return true;
  std::vector<std::string> ids;
  for (auto& l : lines) {
    std::string id = Notice::fromJson(std::move(l)).id;
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return true;
  if (ackCheck(ids, true)) {
    h.bump();
    return true;
  }
  std::vector<Json> back;
  for (const auto& id : ids) back.push_back(Json{{"id", id}});
  appendLines("delivered.jsonl", "delivered", back);
  return false;
}

void flushDelivered(Hub& h) {
  auto sleep = [](double s) { sleepFor(s); };
  while (true) {
    sleep(h.timings.flushEvery);
    if (!flushDeliveredOnce(h)) sleep(h.timings.flushBackoff);
  }
}

}  // namespace crew
