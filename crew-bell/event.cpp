/*
 * Reads an event's JSON loosely into plain fields and holds on to the JSON itself. fromJson does
 * the reading in one pass; later changes go from a setter through put, which writes the same value
 * into the stored JSON. Input of an odd shape is not refused.
 */
#include "event.h"

namespace crew {

Event Event::fromJson(Json v) {
  Event e;
  const Json& id = member(v, "id");
  e.id = LooseField::of(id);
  // A number counts even when it is 0, while an empty text does not.
  e.ownId = id.is_number() || isExact(id) || (id.is_string() && !id.get_ref<const std::string&>().empty());
  e.thread = LooseField::of(member(v, "thread"));
  e.team = LooseField::of(member(v, "team"));
  e.from = LooseField::of(member(v, "from"));
  e.subject = LooseField::of(member(v, "subject"));
  e.seq = looseText(member(v, "seq"));
  e.seqNumber = numberOr(member(v, "seq"), 0);
  e.kind = looseText(member(v, "kind"));
  e.at = member(v, "at");
  e.atSeconds = number(e.at);
  e.earlier = number(member(v, "earlier"));
  const Json& interrupt = member(v, "interrupt");
  // An explicit false is kept as false, apart from an event that sends null.
  if (!interrupt.is_null()) e.interrupt = truthy(interrupt);
  e.byPerson = truthy(member(v, "by_person"));
  e.replyRequested = truthy(member(v, "reply_requested"));
  e.needsDecision = truthy(member(v, "needs_decision"));
  e.contextTruncated = truthy(member(v, "context_truncated"));
  e.summary = textIfSet(member(v, "summary"));
  e.context = textIfSet(member(v, "context"));
  e.forPerson = textIfSet(member(v, "for_person"));
  e.previousSummary = textIfSet(member(v, "previous_summary"));
  e.replyToThread = textIfSet(member(v, "reply_to_thread"));
  e.replyToSeq = textIfSet(member(v, "reply_to_seq"));
  e.replacesSeq = textIfSet(member(v, "replaces_seq"));
  const Json& links = member(v, "links");
  if (links.is_array()) {
    for (const auto& l : links) {
      if (!l.is_object()) continue;
      e.links.push_back({textIfSet(member(l, "where")), textIfSet(member(l, "url")), textIfSet(member(l, "title"))});
    }
  }
  // Moved last, because every read above needs v still whole.
  e.json_ = std::move(v);
  return e;
}

// On null the index makes a new object, so setEarlier(2) on an empty event stores one member; on a
// list or a text only the field changes.
void Event::put(const char* key, Json v) {
  // Only an object (or nothing) can take a member; any other value is kept
  // as it came.
  if (json_.is_object() || json_.is_null()) json_[key] = std::move(v);
}

void Event::setEarlier(double n) {
  earlier = n;
  put("earlier", n);
}

void Event::setReplyRequested(bool yes) {
  replyRequested = yes;
  put("reply_requested", yes);
}

void Event::setNeedsDecision(bool yes) {
  needsDecision = yes;
  put("needs_decision", yes);
}

}  // namespace crew
