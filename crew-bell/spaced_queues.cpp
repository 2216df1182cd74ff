/*
 * Each entry exists twice while in memory: as typed fields and as the JSON it came from. Reading
 * moves the waiting events out of that JSON into items, and writing puts them back over a copy of
 * it, so keys unknown here survive.
 */
#include "spaced_queues.h"

#include "loose.h"

namespace crew {

SpacedThread SpacedThread::fromJson(const Json& v) {
  SpacedThread t;
  t.json_ = v;
  t.object = v.is_object();
  t.next = numberOr(member(v, "next"), 0);
  const Json& items = member(v, "items");
  if (items.is_array()) {
    t.items.emplace();
    for (const auto& item : items) t.items->push_back(Event::fromJson(item));
    // From here on the list lives in items.
    t.json_.erase("items");
  }
  return t;
}

SpacedThread SpacedThread::fresh() { return fromJson(Json{{"next", 0}}); }

Json SpacedThread::toJson() const {
  Json o = json_;
  // Setting a key on a string or number would throw, so such an entry goes back unchanged; null
  // becomes an object.
  if (items && (o.is_object() || o.is_null())) {
    Json list = Json::array();
    for (const auto& e : *items) list.push_back(e.toJson());
    o["items"] = std::move(list);
  }
  return o;
}

// toJson writes json_ and never looks at next, so both must change together.
void SpacedThread::setNext(double t) {
  next = t;
  if (json_.is_object() || json_.is_null()) json_["next"] = t;
}

void SpacedThread::dropItems() {
  items.reset();
  if (json_.is_object()) json_.erase("items");
}

std::optional<SpacedQueues> SpacedQueues::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SpacedQueues q;
  for (auto it = v.begin(); it != v.end(); ++it) q.threads.emplace(it.key(), SpacedThread::fromJson(it.value()));
  return q;
}

Json SpacedQueues::toJson() const {
  Json o = Json::object();
  for (const auto& [thread, entry] : threads) o[thread] = entry.toJson();
  return o;
}

}  // namespace crew
