#include "router.h"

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

std::string idOf(const Json& e) { return looseText(member(e, "id")); }

std::string stateOf(const AckStates& states, const std::string& id) {
  auto it = states.find(id);
  return it == states.end() ? std::string() : it->second;
}

std::vector<std::string> namesOf(const std::vector<Json>& events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const auto& e : events) names.push_back(eventClaimName(e));
  return names;
}

bool closesBatch(const Json& e) { return truthy(member(e, "by_person")); }

}  // namespace

std::string eventClaimName(const Json& e) {
  const Json& id = member(e, "id");
  bool usable = id.is_number() || isExact(id) || (id.is_string() && !id.get_ref<const std::string&>().empty());
  if (usable) return claimName(looseText(id));
  // Without an id of its own the event is known by its content, which a
  // replay repeats exactly.
  auto compact = encodeJSON(e);
  if (!compact) return {};
  std::string digest = sha256(*compact);
  if (digest.empty()) return {};
  return kHashedClaim + hexLower(digest);
}

bool Journal::begin(const std::vector<Json>& events) {
  std::string text;
  for (const auto& e : events) {
    auto line = encodeJSON(Json{{"event", e}, {"name", eventClaimName(e)}});
    if (line) text += *line + "\n";
  }
  Status err = replaceFileContents(path(name_), text);
  if (err.failed()) {
    logf("could not write %s: %s", name_.c_str(), err.message().c_str());
    return false;
  }
  return true;
}

void Journal::done(const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto line = encodeJSON(Json{{"done", names}});
  // Only the routing task writes its journal, so no lock is needed.
  if (line) appendRaw(path(name_), *line + "\n", 0600);
}

void Journal::end() { ::unlink(path(name_).c_str()); }

std::vector<Json> Journal::leftover(const std::string& name) {
  auto bytes = readFile(path(name));
  if (!bytes) return {};
  std::vector<std::pair<std::string, Json>> events;
  std::set<std::string> done;
  for (auto& line : parseLines(*bytes)) {
    if (line.contains("event")) {
      events.emplace_back(stringOrEmpty(member(line, "name")), std::move(line["event"]));
    } else if (member(line, "done").is_array()) {
      for (const auto& n : line["done"]) done.insert(stringOrEmpty(n));
    }
  }
  std::vector<Json> out;
  for (auto& [n, e] : events) {
    if (!done.count(n) && e.is_object()) out.push_back(std::move(e));
  }
  return out;
}

std::set<std::string> placedIds(bool withSpaced) {
  std::set<std::string> ids;
  auto addLines = [&](const std::string& file) {
    auto bytes = readFile(file);
    if (!bytes) return;
    for (const auto& n : parseLines(*bytes)) {
      for (auto& id : noticeIds(n)) ids.insert(std::move(id));
    }
  };
  addLines(path("pending.jsonl"));
  addLines(path("delivered.jsonl"));
  if (DIR* d = ::opendir(path("mail").c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (endsWith(n, ".jsonl")) addLines(path("mail", n));
    }
    ::closedir(d);
  }
  if (auto answers = readJSON("work-answers.json")) {
    for (const auto& [id, a] : member(*answers, "answers").items()) ids.insert(id);
  }
  if (withSpaced) {
    if (auto spaced = readJSON("guarded-notices.json")) {
      for (const auto& [thread, entry] : spaced->items()) {
        for (const auto& item : member(entry, "items")) ids.insert(textIfSet(member(item, "id")));
      }
    }
  }
  ids.erase("");
  return ids;
}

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
    while (batch.size() < h.timings.batchLimit && (batch.empty() || !closesBatch(batch.back().event))) {
      if (b.items.empty()) {
        auto until = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(deadline)));
        if (!b.cv.wait_until(l, until, [&] { return h.stopping.load() || !b.items.empty(); })) break;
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

// Puts notices that could not reach a chat into pending.jsonl, so the chat's
// next prompt still gets them.
void toPending(const std::vector<Json>& events, const std::string& why, std::vector<Activity>& lines) {
  std::vector<Json> notices;
  notices.reserve(events.size());
  for (const auto& e : events) notices.push_back(noticeOf(e));
  bool kept = appendLines("pending.jsonl", "pending", notices);
  for (const auto& e : events) {
    std::string line = lineOf(e);
    if (kept) {
      lines.push_back({"waiting", why + line, itemExtra(e)});
    } else {
      logf("could not keep the notice of %s", idOf(e).c_str());
      lines.push_back({"skipped", "Could not write the notice: " + line, itemExtra(e)});
    }
  }
}

}  // namespace

void router(Hub& h) {
  Journal journal("routing.jsonl");
  while (true) {
    std::vector<Arrival> batch = nextBatch(h);
    if (batch.empty()) return;
    std::vector<Json> events;
    std::vector<std::uint64_t> tickets;
    events.reserve(batch.size());
    for (auto& a : batch) {
      events.push_back(std::move(a.event));
      if (a.ticket) tickets.push_back(a.ticket);
    }
    bool journaled = journal.begin(events);
    // Journaled: a hub killed from here on finishes the batch at its next
    // start, so the stream may move past it.
    if (journaled) h.cursor.settled(tickets);
    route(h, events, journaled ? &journal : nullptr);
    if (journaled) {
      journal.end();
    } else {
      h.cursor.settled(tickets);
    }
    h.bump();
    std::lock_guard<std::mutex> g(h.backlog.mu);
    h.backlog.routing = false;
    h.backlog.cv.notify_all();
  }
}

void route(Hub& h, const std::vector<Json>& batch, Journal* journal) {
  Json state = readJSON("state.json").value_or(Json::object());
  std::vector<Json> ready, spaced, held;
  std::vector<std::string> reasons, seen;
  for (const auto& e : batch) {
    std::string name = eventClaimName(e);
    if (name.empty() || !claimFolder(name)) {
      seen.push_back(name);
      continue;
    }
    std::string reason = whyHeld(e, state);
    if (reason.empty()) {
      const Json& interrupt = member(e, "interrupt");
      (interrupt.is_null() || truthy(interrupt) ? ready : spaced).push_back(e);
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
    if (count) updateState([count](Json& s) { s["held"] = numberOr(member(s, "held"), 0) + count; });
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
    for (const auto& e : ready) ids.push_back(idOf(e));
    deliverReady(h, ready, ackStates(ids, false), state, journal);
  }
}

std::vector<Json> foldNewer(std::vector<Json> events, const std::optional<AckStates>& states) {
  if (!states) return events;
  std::map<std::string, std::size_t> newest;  // thread -> index in events
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, idOf(events[i])) != "current") continue;
    std::string thread = looseText(member(events[i], "thread"));
    auto it = newest.find(thread);
    if (it != newest.end() && numberOr(member(events[it->second], "seq"), 0) >= numberOr(member(events[i], "seq"), 0)) {
      continue;
    }
    newest[thread] = i;
  }
  std::vector<bool> folded(events.size(), false);
  std::vector<Activity> lines;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, idOf(events[i])) != "newer" || keepNotice(events[i])) continue;
    auto it = newest.find(looseText(member(events[i], "thread")));
    if (it == newest.end()) continue;
    Json& target = events[it->second];
    target["earlier"] = numberOr(member(target, "earlier"), 0) + numberOr(member(events[i], "earlier"), 0) + 1;
    lines.push_back(
        {"folded", "Folded into the newest message of its thread: " + lineOf(events[i]), itemExtra(events[i])});
    folded[i] = true;
  }
  recordMany(lines);
  std::vector<Json> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!folded[i]) out.push_back(std::move(events[i]));
  }
  return out;
}

bool allStale(const std::vector<Json>& events, double t) {
  for (const auto& e : events) {
    auto at = number(member(e, "at"));
    if (!at || !(*at < t - 600)) return false;
  }
  return events.size() > 1;
}

void deliverReady(Hub&, std::vector<Json> events, const std::optional<AckStates>& states, const Json& state,
                  Journal* journal) {
  // Each event is marked done as soon as its notice is written; folded
  // ones, which stand in the newest of their thread, with all the rest at
  // the end.
  std::vector<std::string> allNames;
  if (journal) allNames = namesOf(events);
  events = foldNewer(std::move(events), states);
  // Activity about single events keeps the order of the events.
  std::vector<std::pair<std::size_t, Activity>> early;
  std::vector<Json> current;
  std::vector<std::size_t> place;  // index in events of each current event
  std::vector<std::string> skipped;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Json& e = events[i];
    if (states) {
      std::string st = stateOf(*states, idOf(e));
      if (!deliverable(st)) {
        early.push_back({i, {"skipped", "Skipped, " + skipReason(st) + ": " + lineOf(e), itemExtra(e)}});
        if (journal) skipped.push_back(eventClaimName(e));
        continue;
      }
    }
    current.push_back(std::move(e));
    place.push_back(i);
  }
  if (journal) journal->done(skipped);

  auto work = routeWorkBatch(current, state, false);
  std::vector<Json> answers;
  ChatRoutes routes = receivingChats(state);
  std::vector<long> order;
  std::map<long, std::vector<Json>> groups;
  // Events no chat takes, by the reason's text.
  std::map<std::string, std::vector<std::pair<std::size_t, Json>>> waiting;
  std::vector<ThreadBinding> bindings;
  for (std::size_t i = 0; i < current.size(); ++i) {
    Json& e = current[i];
    if (work[i]) {
      answers.push_back(std::move(e));
      continue;
    }
    std::string thread = textIfSet(member(e, "thread"));
    ChatReceiver who = routes.receiver(thread, textIfSet(member(e, "team")));
    if (!who.session.empty() && who.pid) bindings.push_back({thread, who.provider, who.session});
    if (who.pid) {
      if (!groups.count(who.pid)) order.push_back(who.pid);
      groups[who.pid].push_back(std::move(e));
      continue;
    }
    std::string why =
        who.provider.empty() ? "Waiting for a session with David on: " : "Queued for its " + who.provider + " chat: ";
    waiting[why].emplace_back(place[i], std::move(e));
  }
  if (journal) journal->done(namesOf(answers));
  bindThreads(bindings, false);
  for (auto& [why, list] : waiting) {
    std::vector<Json> evs;
    for (auto& [i, e] : list) evs.push_back(std::move(e));
    std::vector<Activity> said;
    toPending(evs, why, said);
    if (journal) journal->done(namesOf(evs));
    for (std::size_t k = 0; k < said.size(); ++k) early.push_back({list[k].first, std::move(said[k])});
  }
  std::stable_sort(early.begin(), early.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Activity> lines;
  for (auto& [i, a] : early) lines.push_back(std::move(a));
  recordMany(lines);
  lines.clear();

  double t = now();
  for (long pid : order) {
    const auto& group = groups[pid];
    auto rec = readActive(pid);
    std::string name = chatName(rec ? rec->cwd : std::string());
    std::vector<Json> notices, others;
    for (const auto& e : group) {
      if (keepNotice(e)) {
        notices.push_back(noticeOf(e));
      } else {
        others.push_back(e);
      }
    }
    if (others.size() >= 4 || allStale(others, t)) {
      Json ids = Json::array();
      for (const auto& e : others) ids.push_back(idOf(e));
      notices.push_back(Json{{"text", describeBacklog(others, t)},
                             {"kind", "backlog"},
                             {"ids", ids},
                             {"count", std::to_string(others.size())}});
    } else {
      for (const auto& e : others) notices.push_back(noticeOf(e));
    }
    if (post(pid, notices)) {
      for (const auto& e : group) {
        lines.push_back({"handed", "Sent to your AI in " + name + ": " + lineOf(e), itemExtra(e)});
      }
    } else {
      toPending(group, "Could not reach your AI in " + name + "; waiting for a session with David on: ", lines);
    }
    if (journal) journal->done(namesOf(group));
  }
  if (journal) journal->done(allNames);
  recordMany(lines);
}

bool flushDeliveredOnce(Hub& h) {
  auto lines = takeLines("delivered.jsonl", "delivered");
  if (lines.empty()) return true;
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    std::string id = stringOrEmpty(member(l, "id"));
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
  auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  while (true) {
    sleep(h.timings.flushEvery);
    if (!flushDeliveredOnce(h)) sleep(h.timings.flushBackoff);
  }
}

}  // namespace crew
