#include "spaced_notices.h"

#include "ack.h"
#include "auth_file.h"
#include "delivery.h"
#include "hub.h"
#include "loose.h"
#include "notices.h"
#include "platform.h"
#include "settings.h"
#include "state_file.h"
#include "statedir.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace crew {

namespace {

bool signedInHere() {
  auto auth = readAuth();
  return auth && auth->signedInHere();
}

// Removes the first item with this id; true when there was one.
bool removeItem(std::vector<Event>& items, const std::string& id) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->id.ifSet() == id) {
      items.erase(it);
      return true;
    }
  }
  return false;
}

void foldInto(Event& older, const Event& incoming) {
  // The newer of the two takes the older's place and counts it.
  bool incomingNewer = incoming.seqNumber >= older.seqNumber;
  Event newer = incomingNewer ? incoming : older;
  const Event& old = incomingNewer ? older : incoming;
  newer.setEarlier(newer.earlier.value_or(0) + old.earlier.value_or(0) + 1);
  newer.setReplyRequested(newer.replyRequested || old.replyRequested);
  newer.setNeedsDecision(newer.needsDecision || old.needsDecision);
  older = std::move(newer);
}

std::optional<SpacedQueues> readQueues(std::string_view bytes) {
  auto v = parseJSON(bytes, true);
  if (!v) return std::nullopt;
  return SpacedQueues::fromJson(*v);
}

}  // namespace

bool changeSpaced(const std::function<bool(SpacedQueues&)>& change) {
  bool ran = false;
  locked("guarded", [&] {
    std::string file = path("guarded-notices.json");
    SpacedQueues queues;
    auto bytes = readFile(file);
    if (!bytes) {
      if (errno != ENOENT) {
        logf("could not read spaced notices: %s", errnoText(errno).c_str());
        return;
      }
    } else if (auto read = readQueues(*bytes)) {
      queues = std::move(*read);
    } else {
      // A damaged file would stop every quiet message for good: it is set
      // aside for a person to look at, and the queues start anew.
      std::string aside = file + ".damaged-" + std::to_string(static_cast<long long>(now()));
      if (::rename(file.c_str(), aside.c_str()) != 0) {
        logf("could not read spaced notices: %s", "the file is not a JSON object");
        return;
      }
      logf("could not read spaced notices: the file is not a JSON object; set aside as %s", aside.c_str());
    }
    ran = true;
    if (change(queues)) writeJSON("guarded-notices.json", queues.toJson());
  });
  return ran;
}

bool queueSpaced(const std::vector<Event>& events) {
  if (events.empty()) return true;
  return changeSpaced([&](SpacedQueues& queues) {
    // Signed out (or to another server), quiet events wait in the server's
    // inbox.
    if (!signedInHere()) return false;
    for (const auto& e : events) {
      SpacedThread& t = queues.threads[e.thread.ifSet()];
      if (!t.object) t = SpacedThread::fresh();
      if (!t.items) t.items.emplace();
      auto& items = *t.items;
      bool done = false;
      if (!keepNotice(e)) {
        for (auto& item : items) {
          if (!keepNotice(item)) {
            foldInto(item, e);
            done = true;
            break;
          }
        }
      }
      if (!done) items.push_back(e);
    }
    return true;
  });
}

namespace {

using Picked = std::vector<std::pair<std::string, Event>>;

// One item of each thread whose interval has passed (a guarded request
// before the rest), at most 100; threads with nothing left go. True in
// `changed` when a thread went.
Picked pickDue(SpacedQueues& queues, const State& state, double t, bool& changed) {
  Picked picked;
  for (auto it = queues.threads.begin(); it != queues.threads.end();) {
    SpacedThread& entry = it->second;
    if (entry.next > t) {
      ++it;
      continue;
    }
    if (!entry.items || entry.items->empty()) {
      it = queues.threads.erase(it);
      changed = true;
      continue;
    }
    if (picked.size() < 100) {
      const Event* pick = &entry.items->front();
      for (const auto& item : *entry.items) {
        if (guardedRequest(item)) {
          pick = &item;
          break;
        }
      }
      if (whyHeld(pick->thread, state).empty()) picked.emplace_back(it->first, *pick);
    }
    ++it;
  }
  return picked;
}

// Takes the picked items that are not held now out of their queues (true in
// `changed` when one was); those the server still wants delivered come back,
// and their threads wait the interval again.
std::vector<Event> takePicked(SpacedQueues& queues, const Picked& picked, const AckStates& states, const State& state,
                              double nextAt, bool& changed) {
  std::vector<Event> deliver;
  for (const auto& [thread, item] : picked) {
    if (!whyHeld(item.thread, state).empty()) continue;
    SpacedThread& entry = queues.threads[thread];
    if (entry.items) {
      removeItem(*entry.items, item.id.ifSet());
      if (entry.items->empty()) entry.dropItems();
    }
    changed = true;
    auto st = states.find(item.id.text);
    if (st != states.end() && deliverable(st->second)) {
      deliver.push_back(item);
      entry.setNext(nextAt);
    }
  }
  return deliver;
}

}  // namespace

bool releaseSpaced(Hub& h) {
  std::lock_guard<std::mutex> pass(h.spacing);
  Journal journal("spacing.jsonl");
  bool journaled = false;
  std::vector<Event> deliver;
  std::optional<AckStates> states;
  State state;
  changeSpaced([&](SpacedQueues& queues) {
    if (!signedInHere()) return false;
    state = readState();
    bool changed = false;
    Picked picked = pickDue(queues, state, now(), changed);
    if (picked.empty()) return changed;
    std::vector<std::string> ids;
    for (const auto& [thread, item] : picked) ids.push_back(item.id.text);
    states = ackStates(ids, false);
    if (!states) return changed;
    // The check took time: pauses and mutes are read again.
    state = readState();
    deliver = takePicked(queues, picked, *states, state, now() + h.timings.spacing, changed);
    // Written down before the queue loses them: a hub killed before they
    // are delivered delivers them at its next start.
    if (!deliver.empty()) journaled = journal.begin(deliver);
    return changed;
  });
  if (deliver.empty()) return false;
  deliverReady(std::move(deliver), states, state, journaled ? &journal : nullptr);
  if (journaled) journal.end();
  return true;
}

void recoverSpacing(Hub& h) {
  std::lock_guard<std::mutex> pass(h.spacing);
  Journal journal("spacing.jsonl");
  auto left = Journal::leftover("spacing.jsonl");
  // Those whose notice was written before the kill are done.
  auto placed = placedIds(false);
  std::erase_if(left, [&](const Event& e) { return placed.count(e.id.text) > 0; });
  if (left.empty()) {
    journal.end();
    return;
  }
  // Killed between the journal and the queue's new state: the queue may
  // still hold them.
  changeSpaced([&](SpacedQueues& queues) {
    bool changed = false;
    for (const auto& e : left) {
      auto it = queues.threads.find(e.thread.ifSet());
      if (it == queues.threads.end()) continue;
      SpacedThread& entry = it->second;
      if (!entry.object) {
        queues.threads.erase(it);
        continue;
      }
      if (!entry.items) continue;
      changed = removeItem(*entry.items, e.id.ifSet()) || changed;
      if (entry.items->empty()) entry.dropItems();
    }
    return changed;
  });
  State state = readState();
  deliverReady(std::move(left), std::nullopt, state, &journal);
  journal.end();
}

void releaseSpacedLoop(Hub& h) {
  while (true) {
    sleepFor(h.timings.releaseEvery);
    if (releaseSpaced(h)) h.bump();
  }
}

}  // namespace crew
