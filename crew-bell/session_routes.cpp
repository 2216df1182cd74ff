#include "session_routes.h"

#include "durations.h"
#include "loose.h"
#include "settings.h"
#include "work_answers.h"

#include <set>

namespace crew {

namespace {

constexpr double kBindingAge = 30 * kDay;

bool recentBinding(const Json& binding, double t) {
  return binding.is_object() && t - numberOr(member(binding, "at"), 0) < kBindingAge;
}

}  // namespace

bool isDavidTool(const std::string& name) {
  return name.find("kelvra-teams") != std::string::npos || name.find("kelvra_david") != std::string::npos;
}

void rememberThread(const std::string& provider, const Json& h) {
  std::string session = textIfSet(member(h, "session_id"));
  std::string tool = stringOrEmpty(member(h, "tool_name"));
  if (session.empty() ||
      !(endsWith(tool, "__david_read") || endsWith(tool, "__david_send") || endsWith(tool, "__david_reply"))) {
    return;
  }
  auto r = requestResult(member(h, "tool_response"));
  if (!r) return;
  const Json& t = member(*r, "thread");
  std::string thread = t.is_object() ? textIfSet(member(t, "id")) : textIfSet(t);
  if (!thread.empty()) bindThread(thread, provider, session, 0, true);
}

void bindThread(const std::string& thread, const std::string& provider, const std::string& session, long, bool force) {
  bindThreads({ThreadBinding{thread, provider, session}}, force);
}

void bindThreads(const std::vector<ThreadBinding>& bindings, bool force) {
  bool any = false;
  for (const auto& b : bindings) any = any || (!b.thread.empty() && !b.session.empty());
  if (!any) return;
  withWorkAnswers([&](Json& rec) {
    double t = now();
    bool changed = false;
    for (const auto& b : bindings) {
      if (b.thread.empty() || b.session.empty()) continue;
      if (!force && recentBinding(member(rec["thread_sessions"], b.thread), t)) continue;
      rec["thread_sessions"][b.thread] = Json{{"provider", b.provider}, {"session", b.session}, {"at", t}};
      changed = true;
    }
    return changed;
  });
}

ChatRoutes receivingChats(const State& state) {
  ChatRoutes r;
  r.now = now();
  r.pinned = static_cast<long>(state.receiver());
  if (!state.receiving()) {
    r.off = true;
    return r;
  }
  for (auto& a : actives()) {
    if (a.live(r.now)) r.chats.push_back(std::move(a));
  }
  withWorkAnswers([&](Json& rec) {
    const Json& codexSessions = rec["codex_sessions"];
    for (auto it = codexSessions.begin(); it != codexSessions.end(); ++it) {
      const Json& c = it.value();
      r.sessions.push_back(CodexChat{it.key(), numberOr(member(c, "active"), 0), numberOr(member(c, "joined"), 0),
                                     numberOr(member(c, "selected"), 0), textIfSet(member(c, "team")),
                                     truthy(member(c, "closed"))});
    }
    const Json& older = rec["codex"];
    for (auto it = older.begin(); it != older.end(); ++it) {
      if (codexSessions.contains(it.key())) continue;
      double at = numberOr(it.value(), 0);
      r.sessions.push_back(CodexChat{it.key(), at, at, 0, "", false});
    }
    r.threads = rec["thread_sessions"];
    return false;
  });
  return r;
}

std::optional<ChatReceiver> ChatRoutes::reachable(const std::string& provider, const std::string& session,
                                                  long pid) const {
  if (provider == "codex") {
    for (const auto& c : sessions) {
      if (c.id == session && !c.closed && now - c.active < settings().idleSeconds) {
        return ChatReceiver{"codex", session, pid};
      }
    }
    return std::nullopt;
  }
  if (provider == "claude") {
    for (const auto& c : chats) {
      if (c.sessionId == session) return ChatReceiver{"claude", c.sessionId, c.pid};
    }
  }
  return std::nullopt;
}

ChatReceiver ChatRoutes::receiver(const std::string& thread, const std::string& team) const {
  if (off) return {};
  const Json& binding = member(threads, thread);
  if (!thread.empty() && recentBinding(binding, now)) {
    if (auto r = reachable(stringOrEmpty(member(binding, "provider")), stringOrEmpty(member(binding, "session")), 0))
      return *r;
  }
  struct Best {
    double s = 0;
    bool m = false;
    double r = 0;
    ChatReceiver who;
  } best;
  auto offer = [&](double s, bool m, double r, ChatReceiver who) {
    if (s > best.s || (s == best.s && m && !best.m) || (s == best.s && m == best.m && r > best.r)) {
      best = Best{s, m, r, std::move(who)};
    }
  };
  for (const auto& c : chats) {
    if (c.pid == pinned) return ChatReceiver{"claude", c.sessionId, c.pid};
    auto it = c.david.find(team);
    double teamAt = it == c.david.end() ? 0 : it->second;
    offer(c.selected, teamAt > 0, std::max(c.activated, teamAt), ChatReceiver{"claude", c.sessionId, c.pid});
  }
  for (const auto& c : sessions) {
    if (c.closed || !(now - c.active < settings().idleSeconds)) continue;
    offer(c.selected, !team.empty() && team == c.team, c.joined, ChatReceiver{"codex", c.id, 0});
  }
  return best.who;
}

std::vector<ChatReceiver> ChatRoutes::possibleReceivers() const {
  std::vector<ChatReceiver> out;
  if (off) return out;
  // A thread bound to a chat goes there; any other thread's choice depends
  // only on its team, and every team no chat names chooses alike.
  for (auto it = threads.begin(); threads.is_object() && it != threads.end(); ++it) {
    if (!recentBinding(it.value(), now)) continue;
    if (auto r =
            reachable(stringOrEmpty(member(it.value(), "provider")), stringOrEmpty(member(it.value(), "session")), 0)) {
      out.push_back(*r);
    }
  }
  std::set<std::string> teams;
  for (const auto& c : chats) {
    for (const auto& [team, at] : c.david) teams.insert(team);
  }
  for (const auto& c : sessions) teams.insert(c.team);
  std::string unnamed = "\n";
  while (teams.count(unnamed)) unnamed += '?';
  teams.insert(unnamed);
  for (const auto& team : teams) out.push_back(receiver("", team));
  return out;
}

}  // namespace crew
