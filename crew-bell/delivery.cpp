#include "delivery.h"

#include "digest.h"
#include "jsonlines.h"
#include "loose.h"
#include "net.h"
#include "notices.h"
#include "platform.h"
#include "session_routes.h"
#include "settings.h"
#include "spaced_queues.h"
#include "statedir.h"
#include "wording.h"
#include "work_answers.h"

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <map>

namespace crew {

namespace {

std::string stateOf(const AckStates& states, const std::string& id) {
  auto it = states.find(id);
  return it == states.end() ? std::string() : it->second;
}

// Puts notices that could not reach a chat into pending.jsonl, so the chat's
// next prompt still gets them.
void toPending(const std::vector<Event>& events, const std::string& why, std::vector<Activity>& lines) {
  std::vector<Json> notices;
  notices.reserve(events.size());
  for (const auto& e : events) notices.push_back(noticeOf(e).toJson());
  bool kept = appendLines("pending.jsonl", "pending", notices);
  for (const auto& e : events) {
    std::string line = lineOf(e);
    if (kept) {
      lines.push_back({"waiting", why + line, itemExtra(e)});
    } else {
      logf("could not keep the notice of %s", e.id.text.c_str());
      lines.push_back({"skipped", "Could not write the notice: " + line, itemExtra(e)});
    }
  }
}

// Activity lines about single events, with the index of their event, so
// that they can be written in the order of the events.
using EventLines = std::vector<std::pair<std::size_t, Activity>>;

// The events still to deliver, with their index among all the events.
struct Deliverable {
  std::vector<Event> events;
  std::vector<std::size_t> place;
};

// Leaves out the events the server no longer wants delivered (read, replaced,
// deleted...), saying why in the activity.
Deliverable dropUndeliverable(std::vector<Event>& events, const std::optional<AckStates>& states, EventLines& early,
                              Journal* journal) {
  Deliverable out;
  std::vector<std::string> skipped;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (states) {
      std::string st = stateOf(*states, e.id.text);
      if (!deliverable(st)) {
        early.push_back({i, {"skipped", "Skipped, " + skipReason(st) + ": " + lineOf(e), itemExtra(e)}});
        if (journal) skipped.push_back(eventClaimName(e));
        continue;
      }
    }
    out.events.push_back(std::move(e));
    out.place.push_back(i);
  }
  if (journal) journal->done(skipped);
  return out;
}

// Where each event goes: a stored work answer, a chat's mailbox, or waiting
// in pending.jsonl.
struct Destinations {
  std::vector<Event> answers;
  std::vector<long> order;  // chats in the order of their first event
  std::map<long, std::vector<Event>> groups;
  // Events no chat takes, by the reason's text, with their index.
  std::map<std::string, std::vector<std::pair<std::size_t, Event>>> waiting;
};

Destinations chooseDestinations(Deliverable& current, const State& state) {
  Destinations d;
  auto work = routeWorkBatch(current.events, state, false);
  ChatRoutes routes = receivingChats(state);
  std::vector<ThreadBinding> bindings;
  for (std::size_t i = 0; i < current.events.size(); ++i) {
    Event& e = current.events[i];
    if (work[i]) {
      d.answers.push_back(std::move(e));
      continue;
    }
    std::string thread = e.thread.ifSet();
    ChatReceiver who = routes.receiver(thread, e.team.ifSet());
    if (!who.session.empty() && who.pid) bindings.push_back({thread, who.provider, who.session});
    if (who.pid) {
      if (!d.groups.count(who.pid)) d.order.push_back(who.pid);
      d.groups[who.pid].push_back(std::move(e));
      continue;
    }
    std::string why =
        who.provider.empty() ? "Waiting for a session with David on: " : "Queued for its " + who.provider + " chat: ";
    d.waiting[why].emplace_back(current.place[i], std::move(e));
  }
  bindThreads(bindings, false);
  return d;
}

void keepWaiting(Destinations& d, EventLines& early, Journal* journal) {
  for (auto& [why, list] : d.waiting) {
    std::vector<Event> evs;
    for (auto& [i, e] : list) evs.push_back(std::move(e));
    std::vector<Activity> said;
    toPending(evs, why, said);
    if (journal) journal->done(namesOf(evs));
    for (std::size_t k = 0; k < said.size(); ++k) early.push_back({list[k].first, std::move(said[k])});
  }
}

void recordInOrder(EventLines& early) {
  std::stable_sort(early.begin(), early.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Activity> lines;
  for (auto& [i, a] : early) lines.push_back(std::move(a));
  recordMany(lines);
}

// The notices of one chat's events: those kept apart each get their own,
// the rest one backlog notice when there are many or all are old.
std::vector<Notice> chatNotices(const std::vector<Event>& group, double t) {
  std::vector<Notice> notices;
  std::vector<Event> others;
  for (const auto& e : group) {
    if (keepNotice(e)) {
      notices.push_back(noticeOf(e));
    } else {
      others.push_back(e);
    }
  }
  if (others.size() >= 4 || allStale(others, t)) {
    Json ids = Json::array();
    for (const auto& e : others) ids.push_back(e.id.text);
    notices.push_back(Notice::fromJson(Json{{"text", describeBacklog(others, t)},
                                            {"kind", "backlog"},
                                            {"ids", ids},
                                            {"count", std::to_string(others.size())}}));
  } else {
    for (const auto& e : others) notices.push_back(noticeOf(e));
  }
  return notices;
}

// Posts each chat's notices to its mailbox; a chat that cannot take them
// leaves them waiting in pending.jsonl. The activity lines to record.
std::vector<Activity> postToChats(const Destinations& d, Journal* journal) {
  std::vector<Activity> lines;
  double t = now();
  for (long pid : d.order) {
    const auto& group = d.groups.at(pid);
    auto rec = readActive(pid);
    std::string name = chatName(rec ? rec->cwd : std::string());
    if (post(pid, chatNotices(group, t))) {
      for (const auto& e : group) {
        lines.push_back({"handed", "Sent to your AI in " + name + ": " + lineOf(e), itemExtra(e)});
      }
    } else {
      toPending(group, "Could not reach your AI in " + name + "; waiting for a session with David on: ", lines);
    }
    if (journal) journal->done(namesOf(group));
  }
  return lines;
}

}  // namespace

std::vector<std::string> namesOf(const std::vector<Event>& events) {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const auto& e : events) names.push_back(eventClaimName(e));
  return names;
}

std::string eventClaimName(const Event& e) {
  if (e.ownId) return claimName(e.id.text);
  // Without an id of its own the event is known by its content, which a
  // replay repeats exactly.
  auto compact = encodeJSON(e.toJson());
  if (!compact) return {};
  std::string digest = sha256(*compact);
  if (digest.empty()) return {};
  return kHashedClaim + hexLower(digest);
}

bool Journal::begin(const std::vector<Event>& events) {
  std::string text;
  for (const auto& e : events) {
    auto line = encodeJSON(Json{{"event", e.toJson()}, {"name", eventClaimName(e)}});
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

std::vector<Event> Journal::leftover(const std::string& name) {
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
  std::vector<Event> out;
  for (auto& [n, e] : events) {
    if (!done.count(n) && e.is_object()) out.push_back(Event::fromJson(std::move(e)));
  }
  return out;
}

std::set<std::string> placedIds(bool withSpaced) {
  std::set<std::string> ids;
  auto addLines = [&](const std::string& file) {
    auto bytes = readFile(file);
    if (!bytes) return;
    for (auto& n : parseLines(*bytes)) {
      for (auto& id : Notice::fromJson(std::move(n)).ids) ids.insert(std::move(id));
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
    for (const auto& [id, a] : WorkAnswersFile::fromJson(*answers).answers) ids.insert(id);
  }
  if (withSpaced) {
    if (auto file = readJSON("guarded-notices.json")) {
      for (const auto& [thread, entry] : SpacedQueues::fromJson(*file).value_or(SpacedQueues{}).threads) {
        if (!entry.items) continue;
        for (const auto& item : *entry.items) ids.insert(item.id.ifSet());
      }
    }
  }
  ids.erase("");
  return ids;
}

std::vector<Event> foldNewer(std::vector<Event> events, const std::optional<AckStates>& states) {
  if (!states) return events;
  std::map<std::string, std::size_t> newest;  // thread -> index in events
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, events[i].id.text) != "current") continue;
    const std::string& thread = events[i].thread.text;
    auto it = newest.find(thread);
    if (it != newest.end() && events[it->second].seqNumber >= events[i].seqNumber) continue;
    newest[thread] = i;
  }
  std::vector<bool> folded(events.size(), false);
  std::vector<Activity> lines;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stateOf(*states, events[i].id.text) != "newer" || keepNotice(events[i])) continue;
    auto it = newest.find(events[i].thread.text);
    if (it == newest.end()) continue;
    Event& target = events[it->second];
    target.setEarlier(target.earlier.value_or(0) + events[i].earlier.value_or(0) + 1);
    lines.push_back(
        {"folded", "Folded into the newest message of its thread: " + lineOf(events[i]), itemExtra(events[i])});
    folded[i] = true;
  }
  recordMany(lines);
  std::vector<Event> out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!folded[i]) out.push_back(std::move(events[i]));
  }
  return out;
}

bool allStale(const std::vector<Event>& events, double t) {
  for (const auto& e : events) {
    const auto& at = e.atSeconds;
    if (!at || !(*at < t - 600)) return false;
  }
  return events.size() > 1;
}

void deliverReady(std::vector<Event> events, const std::optional<AckStates>& states, const State& state,
                  Journal* journal) {
  // Each event is marked done as soon as its notice is written; folded
  // ones, which stand in the newest of their thread, with all the rest at
  // the end.
  std::vector<std::string> allNames;
  if (journal) allNames = namesOf(events);
  events = foldNewer(std::move(events), states);
  EventLines early;
  Deliverable current = dropUndeliverable(events, states, early, journal);
  Destinations d = chooseDestinations(current, state);
  if (journal) journal->done(namesOf(d.answers));
  keepWaiting(d, early, journal);
  recordInOrder(early);
  auto handed = postToChats(d, journal);
  if (journal) journal->done(allNames);
  recordMany(handed);
}

}  // namespace crew
