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
bool removeItem(Json& items, const std::string& id) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (textIfSet(member(*it, "id")) == id) {
      items.erase(it);
      return true;
    }
  }
  return false;
}

void foldInto(Json& older, const Json& incoming) {
  // The newer of the two takes the older's place and counts it.
  bool incomingNewer = numberOr(member(incoming, "seq"), 0) >= numberOr(member(older, "seq"), 0);
  Json newer = incomingNewer ? incoming : older;
  const Json& old = incomingNewer ? older : incoming;
  newer["earlier"] = numberOr(member(newer, "earlier"), 0) + numberOr(member(old, "earlier"), 0) + 1;
  newer["reply_requested"] = truthy(member(newer, "reply_requested")) || truthy(member(old, "reply_requested"));
  newer["needs_decision"] = truthy(member(newer, "needs_decision")) || truthy(member(old, "needs_decision"));
  older = std::move(newer);
}

}  // namespace

bool changeSpaced(const std::function<bool(Json&)>& change) {
  bool ran = false;
  locked("guarded", [&] {
    std::string file = path("guarded-notices.json");
    Json map = Json::object();
    auto bytes = readFile(file);
    if (!bytes) {
      if (errno != ENOENT) {
        logf("could not read spaced notices: %s", errnoText(errno).c_str());
        return;
      }
    } else if (auto v = parseObject(*bytes, true)) {
      map = std::move(*v);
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
    if (change(map)) writeJSON("guarded-notices.json", map);
  });
  return ran;
}

bool queueSpaced(const std::vector<Json>& events) {
  if (events.empty()) return true;
  return changeSpaced([&](Json& map) {
    // Signed out (or to another server), quiet events wait in the server's
    // inbox.
    if (!signedInHere()) return false;
    for (const auto& e : events) {
      std::string thread = textIfSet(member(e, "thread"));
      Json& t = map[thread];
      if (!t.is_object()) t = Json{{"next", 0}};
      if (!t.contains("items") || !t["items"].is_array()) t["items"] = Json::array();
      Json& items = t["items"];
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

bool releaseSpaced(Hub& h) {
  std::lock_guard<std::mutex> pass(h.spacing);
  Journal journal("spacing.jsonl");
  bool journaled = false;
  std::vector<Json> deliver;
  std::optional<AckStates> states;
  State state;
  changeSpaced([&](Json& map) {
    if (!signedInHere()) return false;
    state = readState();
    double t = now();
    bool changed = false;
    std::vector<std::pair<std::string, Json>> picked;
    for (auto it = map.begin(); it != map.end();) {
      Json& entry = it.value();
      if (numberOr(member(entry, "next"), 0) > t) {
        ++it;
        continue;
      }
      const Json& items = member(entry, "items");
      if (!items.is_array() || items.empty()) {
        it = map.erase(it);
        changed = true;
        continue;
      }
      if (picked.size() < 100) {
        const Json* pick = &items.front();
        for (const auto& item : items) {
          if (guardedRequest(item)) {
            pick = &item;
            break;
          }
        }
        if (whyHeld(*pick, state).empty()) picked.emplace_back(it.key(), *pick);
      }
      ++it;
    }
    if (picked.empty()) return changed;
    std::vector<std::string> ids;
    for (const auto& [thread, item] : picked) ids.push_back(looseText(member(item, "id")));
    states = ackStates(ids, false);
    if (!states) return changed;
    state = readState();
    double t2 = now();
    for (const auto& [thread, item] : picked) {
      if (!whyHeld(item, state).empty()) continue;
      Json& entry = map[thread];
      Json& items = entry["items"];
      removeItem(items, textIfSet(member(item, "id")));
      if (items.empty()) entry.erase("items");
      changed = true;
      auto st = states->find(looseText(member(item, "id")));
      if (st != states->end() && deliverable(st->second)) {
        deliver.push_back(item);
        entry["next"] = t2 + h.timings.spacing;
      }
    }
    // Written down before the queue loses them: a hub killed before they
    // are delivered delivers them at its next start.
    if (!deliver.empty()) journaled = journal.begin(deliver);
    return changed;
  });
  if (deliver.empty()) return false;
  deliverReady(deliver, states, state, journaled ? &journal : nullptr);
  if (journaled) journal.end();
  return true;
}

void recoverSpacing(Hub& h) {
  std::lock_guard<std::mutex> pass(h.spacing);
  Journal journal("spacing.jsonl");
  auto left = Journal::leftover("spacing.jsonl");
  // Those whose notice was written before the kill are done.
  auto placed = placedIds(false);
  std::erase_if(left, [&](const Json& e) { return placed.count(looseText(member(e, "id"))) > 0; });
  if (left.empty()) {
    journal.end();
    return;
  }
  // Killed between the journal and the queue's new state: the queue may
  // still hold them.
  changeSpaced([&](Json& map) {
    bool changed = false;
    for (const auto& e : left) {
      Json& entry = map[textIfSet(member(e, "thread"))];
      if (!entry.is_object()) {
        map.erase(textIfSet(member(e, "thread")));
        continue;
      }
      Json& items = entry["items"];
      if (!items.is_array()) continue;
      changed = removeItem(items, textIfSet(member(e, "id"))) || changed;
      if (items.empty()) entry.erase("items");
    }
    return changed;
  });
  State state = readState();
  deliverReady(left, std::nullopt, state, &journal);
  journal.end();
}

void releaseSpacedLoop(Hub& h) {
  while (true) {
    std::this_thread::sleep_for(std::chrono::duration<double>(h.timings.releaseEvery));
    if (releaseSpaced(h)) h.bump();
  }
}

}  // namespace crew
