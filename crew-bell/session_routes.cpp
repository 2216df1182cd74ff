/*
 * Decides which AI chat gets a thread's notices and keeps the bindings that the decision rests on.
 * Bindings of a thread to a chat are stored in the work-answer record; receivingChats() copies
 * that record, the live Claude chats and the pin of the state into one ChatRoutes, and receiver()
 * then chooses from this snapshot and the idle limit of the settings. Ages are measured against
 * the snapshot's own now, so a caller that keeps a snapshot has to renew now along with the parts
 * it replaces.
 */
#include "session_routes.h"

#include "durations.h"
#include "loose.h"
#include "settings.h"
#include "work_answers.h"

#include <set>

namespace crew {

namespace {

constexpr double kBindingAge = 30 * kDay;

// Strictly younger than the limit: a binding made 29 days ago still steers its thread, one made
// exactly 30 days ago no longer does and can be replaced without force.
bool recentBinding(const ThreadRoute& binding, double t) { return t - binding.at < kBindingAge; }

}  // namespace

bool isDavidTool(const std::string& name) {
  // Every name the server goes by in a tool's name: "kelvra-david" is the
  // one connect-ai registers it under in the other AI programs.
  for (const char* server : {"kelvra-teams", "kelvra_david", "kelvra-david"}) {
    if (name.find(server) != std::string::npos) return true;
  }
  return false;
}

// Learns from a tool call which chat works on a thread, taking the thread id from the tool's
// response. The binding is forced, so the chat that last read, sent or replied takes the thread
// over even from a recent binding.
void rememberThread(const std::string& provider, const HookInput& h) {
  const std::string& session = h.sessionId;
  const std::string& tool = h.toolName;
  if (session.empty() ||
      !(endsWith(tool, "__david_read") || endsWith(tool, "__david_send") || endsWith(tool, "__david_reply"))) {
    return;
  }
  auto r = requestResult(h.toolResponse);
  if (!r) return;
  if (!r->threadId.empty()) bindThread(r->threadId, provider, session, 0, true);
}

void bindThread(const std::string& thread, const std::string& provider, const std::string& session, long, bool force) {
  bindThreads({ThreadBinding{thread, provider, session}}, force);
}

void bindThreads(const std::vector<ThreadBinding>& bindings, bool force) {
  bool any = false;
  for (const auto& b : bindings) any = any || (!b.thread.empty() && !b.session.empty());
  // Leaves before the record is opened when no binding names both a thread and a session.
  if (!any) return;
  withWorkAnswers([&](WorkAnswersFile& rec) {
    double t = now();
    bool changed = false;
    for (const auto& b : bindings) {
      if (b.thread.empty() || b.session.empty()) continue;
      auto bound = rec.threadSessions.find(b.thread);
      // Without force a thread stays with its chat while that binding is recent; an expired one is
      // replaced as if it were absent.
      if (!force && bound != rec.threadSessions.end() && recentBinding(bound->second, t)) continue;
      rec.threadSessions.insert_or_assign(
          b.thread, ThreadRoute::fromJson(Json{{"provider", b.provider}, {"session", b.session}, {"at", t}}));
      changed = true;
    }
    return changed;
  });
}

std::vector<ActiveChat> liveChats(double t) {
  std::vector<ActiveChat> out;
  for (auto& a : actives()) {
    if (a.live(t)) out.push_back(std::move(a));
  }
  return out;
}

// Replaces only the Codex chats and the thread bindings of the snapshot; its Claude chats, pin,
// off flag and now stay as the caller set them.
void routesFromRecord(ChatRoutes& r, const WorkAnswersFile& rec) {
  r.sessions.clear();
  for (const auto& [id, c] : rec.codexSessions) {
    r.sessions.push_back(CodexChat{id, c.active, c.joined, c.selected, c.team, c.closed});
  }
  for (const auto& [id, c] : rec.codex) {
    if (rec.codexSessions.count(id)) continue;
    // An id found only in this map has a single time, which serves as both its last activity and
    // its joining; it counts as never selected and has no team.
    r.sessions.push_back(CodexChat{id, c.at, c.at, 0, "", false});
  }
  r.threads = rec.threadSessions;
}

ChatRoutes receivingChats(const State& state) {
  ChatRoutes r;
  r.now = now();
  r.pinned = static_cast<long>(state.receiver());
  // With receiving off nothing else is read: receiver() answers nobody whatever the lists hold.
  if (!state.receiving()) {
    r.off = true;
    return r;
  }
  r.chats = liveChats(r.now);
  withWorkAnswers([&](WorkAnswersFile& rec) {
    routesFromRecord(r, rec);
    // False because the record is only read here, unlike in bindThreads(), which answers whether
    // it changed something.
    return false;
  });
  return r;
}

// A Codex chat is tested for closing and idleness here, while a Claude chat only has to be in the
// snapshot, which receivingChats() fills with live ones. The pid passed in is used for Codex
// alone; a Claude chat answers with its own.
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
  auto binding = threads.find(thread);
  if (!thread.empty() && binding != threads.end() && recentBinding(binding->second, now)) {
    if (auto r = reachable(binding->second.provider, binding->second.session, 0)) return *r;
  }
  // The leading candidate, compared by selection time, then by a team match, then by the latest
  // joining, activation or team time. With equal selection times, a chat that knows the team and
  // has time 60 beats one that does not and has time 500. A full tie keeps the earlier offer, so
  // Claude chats come before Codex chats.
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
    // The pin ends the search at once, whatever was offered before it; a pinned chat missing from
    // the snapshot has no effect.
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
  for (const auto& [thread, binding] : threads) {
    if (!recentBinding(binding, now)) continue;
    if (auto r = reachable(binding.provider, binding.session, 0)) out.push_back(*r);
  }
  std::set<std::string> teams;
  for (const auto& c : chats) {
    for (const auto& [team, at] : c.david) teams.insert(team);
  }
  for (const auto& c : sessions) teams.insert(c.team);
  // Stands for every team that no chat names. It is lengthened until it differs from all the real
  // names, so that receiver() finds no team match for it.
  std::string unnamed = "\n";
  while (teams.count(unnamed)) unnamed += '?';
  teams.insert(unnamed);
  for (const auto& team : teams) out.push_back(receiver("", team));
  return out;
}

}  // namespace crew
