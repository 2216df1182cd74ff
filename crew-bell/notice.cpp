/*
 * Turns one JSON line into a Notice and keeps the two in step afterwards. Decoding reads the known
 * fields once and then stores the whole value. Each setter changes the field and the stored value
 * together, because toJson and toJsonList give out only the stored value: a field changed alone
 * would be lost when the lines are written back.
 */
#include "notice.h"

namespace crew {

Notice Notice::fromJson(Json v) {
  Notice n;
  n.id = stringOrEmpty(member(v, "id"));
  // The single id goes first and repeats are kept: id "a" with ids ["a", "", 7, "b"] gives a, a,
  // b.
  if (!n.id.empty()) n.ids.push_back(n.id);
  const Json& list = member(v, "ids");
  if (list.is_array()) {
    for (const auto& i : list) {
      if (i.is_string() && !i.get_ref<const std::string&>().empty()) n.ids.push_back(i.get<std::string>());
    }
  }
  // An empty text still counts as set; a missing or non-text one leaves the optional unset.
  if (const Json& t = member(v, "text"); t.is_string()) n.text = t.get<std::string>();
  n.line = stringOrEmpty(member(v, "line"));
  n.kind = stringOrEmpty(member(v, "kind"));
  n.seq = textIfSet(member(v, "seq"));
  n.thread = LooseField::of(member(v, "thread"));
  n.team = LooseField::of(member(v, "team"));
  n.replyRequested = stringOrEmpty(member(v, "reply_requested")) == "yes";
  n.fullNotice = truthy(member(v, "full_notice"));
  n.workAnswer = truthy(member(v, "work_answer"));
  n.moved = stringOrEmpty(member(v, "moved"));
  n.holdToken = stringOrEmpty(member(v, "codex_delivery"));
  n.holdPid = number(member(v, "codex_delivery_pid"));
  n.holdUntil = number(member(v, "codex_delivery_until"));
  // Moved last, since the reads above, and the reference list, look into v.
  n.json_ = std::move(v);
  return n;
}

void Notice::put(const char* key, Json v) {
  // Only an object (or nothing) can take a member; any other value is kept
  // as it came.
  if (json_.is_object() || json_.is_null()) json_[key] = std::move(v);
}

void Notice::setText(const std::string& t) {
  text = t;
  put("text", t);
}

void Notice::setWorkAnswer() {
  workAnswer = true;
  put("work_answer", true);
}

void Notice::setMoved(const std::string& token) {
  moved = token;
  put("moved", token);
}

void Notice::setHold(const Hold& hold) {
  holdToken = hold.token;
  holdPid = static_cast<double>(hold.pid);
  holdUntil = hold.until;
  put("codex_delivery", hold.token);
  put("codex_delivery_pid", hold.pid);
  put("codex_delivery_until", hold.until);
}

// On a line that is no object this changes nothing, the fields included. Erasing an absent key
// does no harm, so a line without a hold may be cleared too.
void Notice::clearHold() {
  if (!json_.is_object()) return;
  holdToken.clear();
  holdPid.reset();
  holdUntil.reset();
  json_.erase("codex_delivery");
  json_.erase("codex_delivery_pid");
  json_.erase("codex_delivery_until");
}

std::vector<Json> toJsonList(const std::vector<Notice>& notices) {
  std::vector<Json> out;
  out.reserve(notices.size());
  for (const auto& n : notices) out.push_back(n.toJson());
  return out;
}

}  // namespace crew
