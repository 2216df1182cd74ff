#include "router.h"

#include "guarded_notices.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "session_routes.h"
#include "settings.h"
#include "statedir.h"
#include "wording.h"
#include "work_answers.h"

#include <chrono>
#include <map>
#include <thread>

namespace crew {

namespace {

std::string idOf(const Json& e) { return pyStr(member(e, "id")); }

std::string stateOf(const AckStates& states, const std::string& id) {
  auto it = states.find(id);
  return it == states.end() ? std::string() : it->second;
}

// Puts a notice that could not reach its chat's mailbox into pending.jsonl,
// so the chat's next prompt still gets it.
void toPending(const Json& e, const std::string& why) {
  std::string line = lineOf(e);
  if (!appendLine("pending.jsonl", "pending", noticeOf(e))) {
    logf("could not keep the notice of %s", idOf(e).c_str());
    record("skipped", "Could not write the notice: " + line, itemExtra(e));
    return;
  }
  record("waiting", why + line, itemExtra(e));
}

} // namespace

void router(hub& h) {
  while (true) {
    auto first = h.incoming.pop(3600);
    if (!first) {
      if (h.incoming.closed()) return;
      continue;
    }
    std::vector<Json> batch{std::move(*first)};
    if (!truthy(member(batch.front(), "by_person"))) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(h.timings.batch);
      while (true) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        auto next = h.incoming.pop(left);
        if (!next) break;
        bool closes = truthy(member(*next, "by_person"));
        batch.push_back(std::move(*next));
        if (closes) break;
      }
    }
    route(h, batch);
    h.bump();
  }
}

void route(hub& h, const std::vector<Json>& batch) {
  Json state = readJSON("state.json").value_or(Json::object());
  std::vector<Json> ready, quiet;
  for (const auto& e : batch) {
    if (!claim(idOf(e))) continue;
    std::string reason = whyHeld(e, state);
    if (reason.empty()) {
      const Json& interrupt = member(e, "interrupt");
      (interrupt.is_null() || truthy(interrupt) ? ready : quiet).push_back(e);
      continue;
    }
    if (routeWork(e, state, true)) continue;
    updateState([](Json& s) { s["held"] = numberOr(member(s, "held"), 0) + 1; });
    record("held", "Held (" + reason + "): " + lineOf(e), itemExtra(e));
  }
  if (!quiet.empty()) {
    queueGuarded(quiet);
    releaseGuarded(h);
  }
  if (!ready.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : ready) ids.push_back(idOf(e));
    deliverReady(h, ready, ackStates(ids, false), state);
  }
}

std::vector<Json> foldNewer(std::vector<Json> events, const std::optional<AckStates>& states) {
  if (!states) return events;
  std::map<std::string, std::size_t> newest;  // thread -> index in events
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, idOf(events[i])) != "current") continue;
    std::string thread = pyStr(member(events[i], "thread"));
    auto it = newest.find(thread);
    if (it != newest.end() &&
        numberOr(member(events[it->second], "seq"), 0) >= numberOr(member(events[i], "seq"), 0)) {
      continue;
    }
    newest[thread] = i;
  }
  std::vector<bool> folded(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, idOf(events[i])) != "newer" || keepNotice(events[i])) continue;
    auto it = newest.find(pyStr(member(events[i], "thread")));
    if (it == newest.end()) continue;
    Json& target = events[it->second];
    target["earlier"] = numberOr(member(target, "earlier"), 0) + numberOr(member(events[i], "earlier"), 0) + 1;
    record("folded", "Folded into the newest message of its thread: " + lineOf(events[i]), itemExtra(events[i]));
    folded[i] = true;
  }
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

void deliverReady(hub&, std::vector<Json> events, const std::optional<AckStates>& states, const Json& state) {
  events = foldNewer(std::move(events), states);
  chatRoutes routes = receivingChats(state);
  std::vector<long> order;
  std::map<long, std::vector<Json>> groups;
  for (const auto& e : events) {
    if (states) {
      std::string st = stateOf(*states, idOf(e));
      if (!deliverable(st)) {
        record("skipped", "Skipped, " + skipReason(st) + ": " + lineOf(e), itemExtra(e));
        continue;
      }
    }
    if (routeWork(e, state, false)) continue;
    std::string thread = orEmpty(member(e, "thread"));
    chatReceiver who = routes.receiver(thread, orEmpty(member(e, "team")));
    if (!who.session.empty() && who.PID) bindThread(thread, who.provider, who.session, who.PID, false);
    if (who.PID) {
      if (!groups.count(who.PID)) order.push_back(who.PID);
      groups[who.PID].push_back(e);
      continue;
    }
    toPending(e, who.provider.empty() ? "Waiting for a session with David on: "
                                      : "Queued for its " + who.provider + " chat: ");
  }
  double t = now();
  for (long pid : order) {
    const auto& group = groups[pid];
    auto rec = readActive(pid);
    std::string name = chatName(rec ? rec->cwd : std::string());
    std::vector<Json> others;
    std::map<const Json*, bool> posted;
    for (const auto& e : group) {
      if (keepNotice(e)) {
        posted[&e] = post(pid, noticeOf(e));
      } else {
        others.push_back(e);
      }
    }
    if (others.size() >= 4 || allStale(others, t)) {
      Json ids = Json::array();
      for (const auto& e : others) ids.push_back(idOf(e));
      bool ok = post(pid, Json{{"text", describeBacklog(others, t)},
                               {"kind", "backlog"},
                               {"ids", ids},
                               {"count", std::to_string(others.size())}});
      for (const auto& e : group) {
        if (!keepNotice(e)) posted[&e] = ok;
      }
    } else {
      for (const auto& e : group) {
        if (!keepNotice(e)) posted[&e] = post(pid, noticeOf(e));
      }
    }
    for (const auto& e : group) {
      if (posted[&e]) {
        record("handed", "Sent to your AI in " + name + ": " + lineOf(e), itemExtra(e));
      } else {
        toPending(e, "Could not reach your AI in " + name + "; waiting for a session with David on: ");
      }
    }
  }
}

bool flushDeliveredOnce(hub& h) {
  auto lines = takeLines("delivered.jsonl", "delivered");
  if (lines.empty()) return true;
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    std::string id = textOf(member(l, "id"));
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) return true;
  if (ackCheck(ids, true)) {
    h.bump();
    return true;
  }
  for (const auto& id : ids) appendLine("delivered.jsonl", "delivered", Json{{"id", id}});
  return false;
}

void flushDelivered(hub& h) {
  auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  while (true) {
    sleep(h.timings.flushEvery);
    if (!flushDeliveredOnce(h)) sleep(h.timings.flushBackoff);
  }
}

} // namespace crew
