/*
 * Asks the team server about message ids and uses its answers to decide which notices are still
 * shown. Replies become a map from id to state, which ackStates fetches through the ordinary call
 * and ackStatesInHook through a short one. unseenWithCheck takes the check as a function, so it
 * can sort notices without knowing how the states were fetched. A failed check stays distinct from
 * an empty answer throughout.
 */
#include "ack.h"

#include "auth_file.h"
#include "client.h"
#include "hook_server.h"
#include "jsonlines.h"
#include "loose.h"
#include "settings.h"
#include "signin.h"
#include "statedir.h"

namespace crew {

namespace {

Json ackBody(const std::vector<std::string>& ids, bool delivered) {
  return Json{{"ids", ids}, {"delivered", delivered}};
}

}  // namespace

// Entries that are not strings are skipped. With "current" holding a and b and "states" giving b
// as "read", the result is a: "current", b: "read", because the second loop overwrites the first.
AckStates statesOf(const Json& reply) {
  AckStates out;
  const Json& current = member(reply, "current");
  if (current.is_array()) {
    for (const auto& id : current) {
      if (id.is_string()) out[id.get<std::string>()] = "current";
    }
  }
  const Json& states = member(reply, "states");
  if (states.is_object()) {
    for (auto it = states.begin(); it != states.end(); ++it) {
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    }
  }
  return out;
}

std::optional<AckStates> ackStates(const std::vector<std::string>& ids, bool delivered) {
  if (ids.empty()) return AckStates{};
  Result<Json> r = api("POST", "/ack", ackBody(ids, delivered));
  if (!r.ok()) {
    logf("ack check failed: %s", r.status().message().c_str());
    return std::nullopt;
  }
  return statesOf(*r);
}

std::optional<AckStates> ackStatesInHook(const std::vector<std::string>& ids) {
  if (ids.empty()) return AckStates{};
  auto auth = readAuth();
  // An unusable token ends the check here, with no attempt to renew it.
  if (!auth || !auth->tokenUsable(now())) return std::nullopt;
  auto req =
      authorizedRequest("POST", settings().server + "/api/david/v1/ack", auth->accessToken, ackBody(ids, false), 0.8);
  if (!req.ok()) return std::nullopt;
  Result<Json> r = objectReply(askServer(std::move(*req)));
  if (!r.ok()) return std::nullopt;
  return statesOf(*r);
}

std::optional<std::set<std::string>> ackCheck(const std::vector<std::string>& ids, bool delivered) {
  auto states = ackStates(ids, delivered);
  if (!states) return std::nullopt;
  std::set<std::string> current;
  for (const auto& [id, state] : *states) {
    // Stricter than deliverable(): an id in state "newer" is left out here.
    if (state == "current") current.insert(id);
  }
  return current;
}

std::string skipReason(const std::string& state) {
  if (state == "got") return "your AI already saw it in its inbox";
  if (state == "gone") return "it is gone";
  if (state == "read") return "your AI already read it";
  if (state == "resolved") return "its thread is closed";
  return "already handled";
}

bool deliverable(const std::string& state) { return state == "current" || state == "newer"; }

// One deliverable id is enough to keep a whole notice: with ids in states "read" and "newer" it
// stays. An id the reply does not mention gets an empty state, which is not deliverable.
CheckedNotices unseenWithCheck(const std::vector<Notice>& notices, const AckCheck& check) {
  std::vector<std::string> all;
  for (const auto& n : notices) all.insert(all.end(), n.ids.begin(), n.ids.end());
  if (all.empty()) return {notices, {}};
  auto states = check(all);
  if (!states) return {notices, {}};
  auto stateOf = [&](const std::string& id) {
    auto it = states->find(id);
    return it == states->end() ? std::string() : it->second;
  };
  CheckedNotices out;
  for (const auto& n : notices) {
    const auto& ids = n.ids;
    // A notice without ids cannot be checked, so it is kept.
    bool keep = ids.empty();
    for (const auto& id : ids) {
      if (deliverable(stateOf(id))) keep = true;
    }
    if (keep) {
      out.unseen.push_back(n);
      continue;
    }
    if (!n.line.empty()) {
      // The reason comes from the first id alone, even when the others differ.
      record("skipped", "Skipped, " + skipReason(stateOf(ids.front())) + ": " + n.line,
             Json{{"thread", n.thread.value}, {"team", n.team.value}});
    }
    if (n.workAnswer) {
      out.finishedWorkAnswers.insert(out.finishedWorkAnswers.end(), ids.begin(), ids.end());
    }
  }
  return out;
}

void markDelivered(const std::vector<std::string>& ids) {
  std::vector<Json> lines;
  for (const auto& id : ids) {
    if (!id.empty()) lines.push_back(Json{{"id", id}});
  }
  // Nothing is appended when no non-empty id remains.
  if (!lines.empty()) appendLines("delivered.jsonl", "delivered", lines);
}

}  // namespace crew
