/*
 * Keeps a queue of server-sent events and hands it out in batches to open streams, under one mutex
 * and one condition variable. A request passes admit() and then open(), after which its stream
 * loops on next(). A Send result is followed by wrote() when the bytes went out, or by putBack()
 * when they did not, and close() ends the stream. Events move from queue_ into a batch and, after
 * wrote(), into written_, from which a reconnecting stream is served again. The control calls
 * change the queue or the mode and wake waiting streams.
 */
#include "events.h"

namespace teamserver {
namespace {

// In an event stream a line that starts with a colon is a comment, so clients drop it and no event
// is raised.
constexpr const char* kKeepAliveComment = ": keep-alive\n\n";

const char* modeName(EventHub::Mode m) {
  switch (m) {
    case EventHub::Mode::Normal: return "normal";
    case EventHub::Mode::Refuse401: return "401";
    case EventHub::Mode::Refuse503: return "503";
    case EventHub::Mode::End: return "end";
    case EventHub::Mode::Silent: return "silent";
  }
  return "normal";
}

// Goes through modeName() for the texts, so a new mode has to be added both to that switch and to
// this list.
std::optional<EventHub::Mode> modeFrom(const std::string& s) {
  for (auto m : {EventHub::Mode::Normal, EventHub::Mode::Refuse401, EventHub::Mode::Refuse503,
                 EventHub::Mode::End, EventHub::Mode::Silent}) {
    if (s == modeName(m)) return m;
  }
  return std::nullopt;
}

}  // namespace

EventHub::Admission EventHub::admit(const std::optional<std::string>& lastEventId) {
  std::lock_guard<std::mutex> g(mu_);
  // A request without the header is recorded as null, so the list has one entry per admitted
  // request.
  lastEventIds_.push_back(lastEventId ? json(*lastEventId) : json(nullptr));
  // An event that was trimmed from the replay memory counts as unknown too, since its id has left
  // the index.
  bool unknown = lastEventId && !writtenAt_.count(*lastEventId);
  return Admission{mode_, retryAfter_, refuseUnknown_ && unknown};
}

EventHub::Conn EventHub::open(const std::optional<std::string>& lastEventId) {
  std::lock_guard<std::mutex> g(mu_);
  ++open_;
  // The stream remembers the generation it was opened in; next() ends it once endAll() or reset()
  // has moved that number on.
  Conn conn{generation_, Clock::now(), {}};
  if (lastEventId) {
    if (auto at = writtenAt_.find(*lastEventId); at != writtenAt_.end()) {
      // The index holds absolute positions, so the trimmed part is subtracted. With firstWritten_
      // 10 and the id at 12, replay starts at written_[3], the event right after it.
      auto from = written_.begin() + static_cast<std::ptrdiff_t>(at->second - firstWritten_ + 1);
      for (auto it = from; it != written_.end(); ++it) conn.replay.push_back(it->text);
    }
  }
  return conn;
}

void EventHub::close() {
  std::lock_guard<std::mutex> g(mu_);
  --open_;
  cv_.notify_all();
}

EventHub::Next EventHub::next(Conn& conn, std::chrono::milliseconds tick) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_ || conn.generation != generation_) return Next{Next::Done, "", 0, {}};
  // Open streams follow the mode as it changes: a silent one holds back
  // everything (the queue waits for it or for the next stream), and "end"
  // makes them send what is queued and finish. The refusing modes only
  // concern new requests.
  auto now = Clock::now();
  auto keepalive = std::chrono::milliseconds(keepaliveMs_);
  if (mode_ != Mode::Silent) {
    if (!conn.replay.empty() || !queue_.empty()) {
      // Whatever is due goes out together, replays first; a single event
      // larger than a batch still goes out whole.
      Next n{Next::Send, "", 0, {}};
      // The empty test lets the first event through whatever its size; without it an event above
      // kBatchBytes would never leave.
      while (!conn.replay.empty() && (n.text.empty() || n.text.size() + conn.replay.front().size() <= kBatchBytes)) {
        n.text += conn.replay.front();
        conn.replay.pop_front();
        ++n.replayed;
      }
      while (!queue_.empty() && (n.text.empty() || n.text.size() + queue_.front().text.size() <= kBatchBytes)) {
        n.text += queue_.front().text;
        n.events.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      return n;
    }
    // Reached only with nothing left to send, which is how "end" drains the queue before it
    // finishes the stream.
    if (mode_ == Mode::End) return Next{Next::Done, "", 0, {}};
    if (now - conn.lastWrite >= keepalive) return Next{Next::Send, kKeepAliveComment, 0, {}};
  }
  auto until = now + tick;
  // Wakes in time for the keep-alive even when the tick is longer.
  if (mode_ != Mode::Silent) until = std::min(until, conn.lastWrite + keepalive);
  cv_.wait_until(l, until);
  // The wait may end by a notify, by the time or for no reason, so nothing is concluded here; the
  // next call looks at the state afresh.
  return Next{Next::Idle, "", 0, {}};
}

void EventHub::wrote(Next& next) {
  std::lock_guard<std::mutex> g(mu_);
  // Replayed events count as sent again but are not remembered again, as they are still in
  // written_ or were trimmed from it.
  sent_ += static_cast<long long>(next.replayed + next.events.size());
  replayed_ += static_cast<long long>(next.replayed);
  for (auto& e : next.events) rememberLocked(std::move(e));
  next.events.clear();
}

void EventHub::rememberLocked(Event event) {
  if (event.id) writtenAt_[*event.id] = firstWritten_ + static_cast<long long>(written_.size());
  writtenBytes_ += event.text.size();
  written_.push_back(std::move(event));
  // The byte limit leaves the newest event in place even when it alone is over the limit; the
  // count limit has no such exception.
  while (written_.size() > memory_.events || (writtenBytes_ > memory_.bytes && written_.size() > 1)) {
    Event& old = written_.front();
    // Only the latest writing of an id is looked up; an older one of the
    // same id leaves the index as it is.
    if (old.id) {
      if (auto at = writtenAt_.find(*old.id); at != writtenAt_.end() && at->second == firstWritten_) {
        writtenAt_.erase(at);
      }
    }
    writtenBytes_ -= old.text.size();
    written_.pop_front();
    ++firstWritten_;
  }
}

void EventHub::putBack(Next& next) {
  std::lock_guard<std::mutex> g(mu_);
  // Put in front in their old order, so the next stream sends them before anything queued
  // meanwhile.
  queue_.insert(queue_.begin(), std::make_move_iterator(next.events.begin()),
                std::make_move_iterator(next.events.end()));
  next.events.clear();
  cv_.notify_all();
}

Answer EventHub::inject(const json& body) {
  json items = body.is_array() ? body : json::array({body});
  // Check them all before queueing any, so a bad list changes nothing.
  for (const auto& item : items) {
    if (!item.is_object()) return errorAnswer(400, "each event must be a JSON object");
    if (auto id = item.find("_id"); id != item.end() && (!id->is_string() || id->get<std::string>().empty())) {
      return errorAnswer(400, "_id must be a non-empty text");
    }
    // "raw" is special only as the sole member. Beside others it is ordinary data and may have any
    // type.
    if (auto raw = item.find("raw"); raw != item.end() && item.size() == 1) {
      if (!raw->is_string() || raw->get<std::string>().empty()) return errorAnswer(400, "raw must be a non-empty text");
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  json ids = json::array();
  for (const auto& item : items) {
    if (item.size() == 1 && item.contains("raw")) {
      queue_.push_back(Event{std::nullopt, item["raw"].get<std::string>()});
      ids.push_back(nullptr);
      continue;
    }
    json data = item;
    std::string id;
    if (auto it = data.find("_id"); it != data.end()) {
      id = it->get<std::string>();
      // The id goes on its own line of the stream, so it is taken out of the data.
      data.erase(it);
    } else {
      id = "ev-" + std::to_string(nextEvent_++);
    }
    std::string text = "id: " + id + "\nevent: message\ndata: " + compact(data) + "\n\n";
    queue_.push_back(Event{id, std::move(text)});
    ids.push_back(std::move(id));
  }
  cv_.notify_all();
  return jsonAnswer(200, json{{"ids", ids}});
}

Answer EventHub::configure(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  std::lock_guard<std::mutex> g(mu_);
  // Settings are gathered in locals and stored after the loop, so one bad key leaves the others
  // unchanged.
  Mode mode = mode_;
  std::string retryAfter = retryAfter_;
  long long keepaliveMs = keepaliveMs_;
  bool refuseUnknown = refuseUnknown_;
  for (const auto& [key, v] : body.items()) {
    if (key == "mode") {
      auto m = v.is_string() ? modeFrom(v.get<std::string>()) : std::nullopt;
      if (!m) return errorAnswer(400, "mode must be normal, 401, 503, end or silent");
      mode = *m;
    } else if (key == "retry_after") {
      if (v.is_string()) {
        retryAfter = v.get<std::string>();
      } else if (v.is_number_integer()) {
        retryAfter = std::to_string(v.get<long long>());
      } else if (v.is_null()) {
        retryAfter.clear();
      } else {
        return errorAnswer(400, "retry_after must be a text");
      }
    } else if (key == "keepalive_ms") {
      if (!v.is_number_integer() || v.get<long long>() < 1) return errorAnswer(400, "keepalive_ms must be above 0");
      keepaliveMs = v.get<long long>();
    } else if (key == "unknown_last_event_id") {
      if (v != "ignore" && v != "refuse") return errorAnswer(400, "unknown_last_event_id must be ignore or refuse");
      refuseUnknown = v == "refuse";
    } else {
      return errorAnswer(400, "unknown setting: " + key);
    }
  }
  mode_ = mode;
  retryAfter_ = retryAfter;
  keepaliveMs_ = keepaliveMs;
  refuseUnknown_ = refuseUnknown;
  cv_.notify_all();
  return jsonAnswer(200, settingsLocked());
}

json EventHub::settings() {
  std::lock_guard<std::mutex> g(mu_);
  return settingsLocked();
}

json EventHub::settingsLocked() const {
  return json{{"mode", modeName(mode_)},
              {"retry_after", retryAfter_},
              {"keepalive_ms", keepaliveMs_},
              {"unknown_last_event_id", refuseUnknown_ ? "refuse" : "ignore"}};
}

json EventHub::streams() {
  std::lock_guard<std::mutex> g(mu_);
  return json{{"open", open_},   {"last_event_ids", lastEventIds_}, {"queued", queue_.size()},
              {"sent", sent_},   {"replayed", replayed_},           {"remembered", written_.size()}};
}

void EventHub::endAll() {
  std::lock_guard<std::mutex> g(mu_);
  // Streams notice the new number at their next call of next(); those waiting are woken for it.
  ++generation_;
  cv_.notify_all();
}

void EventHub::reset() {
  std::lock_guard<std::mutex> g(mu_);
  // open_ and stopped_ are left alone: streams that are still open will each call close(), and
  // zeroing the count here would take it below zero.
  ++generation_;
  queue_.clear();
  mode_ = Mode::Normal;
  retryAfter_.clear();
  keepaliveMs_ = 15000;
  refuseUnknown_ = false;
  nextEvent_ = 1;
  lastEventIds_ = json::array();
  written_.clear();
  writtenAt_.clear();
  firstWritten_ = 0;
  writtenBytes_ = 0;
  sent_ = 0;
  replayed_ = 0;
  cv_.notify_all();
}

void EventHub::stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool EventHub::waitClosed(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // Relies on close() notifying; the predicate is tested under the lock, so a close just before
  // the wait is not missed.
  return cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return open_ == 0; });
}

}  // namespace teamserver
