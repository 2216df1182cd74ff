#include "notices.h"

#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "wording.h"

namespace crew {

bool guardedRequest(const Json& e) {
  return truthy(member(e, "reply_to_seq")) || truthy(member(e, "replaces_seq"));
}

bool keepNotice(const Json& e) { return truthy(member(e, "by_person")) || guardedRequest(e); }

Json noticeOf(const Json& e) {
  double t = now();
  return Json{{"text", describe(e, t)},
              {"line", lineOf(e, t)},
              {"id", pyStr(member(e, "id"))},
              {"thread", pyStr(member(e, "thread"))},
              {"seq", pyStr(member(e, "seq"))},
              {"sender", pyStr(member(e, "from"))},
              {"team", pyStr(member(e, "team"))},
              {"reply_requested", truthy(member(e, "reply_requested")) ? "yes" : "no"},
              {"at", member(e, "at")},
              {"full_notice", keepNotice(e)}};
}

std::string mailbox(long pid) { return "mail/" + std::to_string(pid) + ".jsonl"; }

bool post(long pid, const Json& notice) { return appendLine(mailbox(pid), "mail", notice, 0644); }

std::vector<Json> take(long pid) { return takeLines(mailbox(pid), "mail"); }

std::string whyHeld(const Json& item, const Json& state) {
  const Json& paused = member(state, "paused_until");
  if (truthy(paused)) {
    if (paused.is_string() && paused.get<std::string>() == "resume") return "paused";
    if (auto until = number(paused); until && *until > now()) return "paused";
  }
  const Json& muted = member(state, "muted");
  if (muted.is_array()) {
    const Json& thread = member(item, "thread");
    for (const auto& m : muted) {
      if (sameValue(m, thread)) return "thread muted";
    }
  }
  return {};
}

bool codexReservationActive(long pid, double until) { return pid > 0 && until > now() && alive(pid); }

bool pendingNoteReserved(const Json& note) {
  auto pidNumber = number(member(note, "codex_delivery_pid"));
  if (!pidNumber || *pidNumber >= 2147483648.0 || *pidNumber < 1) return false;
  auto until = number(member(note, "codex_delivery_until"));
  return codexReservationActive(static_cast<long>(*pidNumber), until.value_or(0));
}

} // namespace crew
