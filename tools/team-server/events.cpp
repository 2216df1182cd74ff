#include "events.h"

namespace teamserver {
namespace {

constexpr const char* kKeepAlive = ": keep-alive\n\n";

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
  lastEventIds_.push_back(lastEventId ? json(*lastEventId) : json(nullptr));
  return Admission{mode_, retryAfter_};
}

EventHub::Conn EventHub::open() {
  std::lock_guard<std::mutex> g(mu_);
  ++open_;
  return Conn{generation_, Clock::now()};
}

void EventHub::close() {
  std::lock_guard<std::mutex> g(mu_);
  --open_;
  cv_.notify_all();
}

EventHub::Next EventHub::next(Conn& conn, std::chrono::milliseconds tick) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_ || conn.generation != generation_) return Next{Next::Done, "", false};
  // Open streams follow the mode as it changes: a silent one holds back
  // everything (the queue waits for it or for the next stream), and "end"
  // makes them send what is queued and finish. The refusing modes only
  // concern new requests.
  auto now = Clock::now();
  auto keepalive = std::chrono::milliseconds(keepaliveMs_);
  if (mode_ != Mode::Silent) {
    if (!queue_.empty()) {
      Next n{Next::Send, std::move(queue_.front()), true};
      queue_.pop_front();
      return n;
    }
    if (mode_ == Mode::End) return Next{Next::Done, "", false};
    if (now - conn.lastWrite >= keepalive) return Next{Next::Send, kKeepAlive, false};
  }
  auto until = now + tick;
  if (mode_ != Mode::Silent) until = std::min(until, conn.lastWrite + keepalive);
  cv_.wait_until(l, until);
  return Next{Next::Idle, "", false};
}

void EventHub::putBack(std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_front(std::move(text));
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
    if (auto raw = item.find("raw"); raw != item.end() && item.size() == 1) {
      if (!raw->is_string() || raw->get<std::string>().empty()) return errorAnswer(400, "raw must be a non-empty text");
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  json ids = json::array();
  for (const auto& item : items) {
    if (item.size() == 1 && item.contains("raw")) {
      queue_.push_back(item["raw"].get<std::string>());
      ids.push_back(nullptr);
      continue;
    }
    json data = item;
    std::string id;
    if (auto it = data.find("_id"); it != data.end()) {
      id = it->get<std::string>();
      data.erase(it);
    } else {
      id = "ev-" + std::to_string(nextEvent_++);
    }
    queue_.push_back("id: " + id + "\nevent: message\ndata: " + compact(data) + "\n\n");
    ids.push_back(id);
  }
  cv_.notify_all();
  return jsonAnswer(200, json{{"ids", ids}});
}

Answer EventHub::configure(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  std::lock_guard<std::mutex> g(mu_);
  Mode mode = mode_;
  std::string retryAfter = retryAfter_;
  long long keepaliveMs = keepaliveMs_;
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
    } else {
      return errorAnswer(400, "unknown setting: " + key);
    }
  }
  mode_ = mode;
  retryAfter_ = retryAfter;
  keepaliveMs_ = keepaliveMs;
  cv_.notify_all();
  return jsonAnswer(200, settingsLocked());
}

json EventHub::settings() {
  std::lock_guard<std::mutex> g(mu_);
  return settingsLocked();
}

json EventHub::settingsLocked() const {
  return json{{"mode", modeName(mode_)}, {"retry_after", retryAfter_}, {"keepalive_ms", keepaliveMs_}};
}

json EventHub::streams() {
  std::lock_guard<std::mutex> g(mu_);
  return json{{"open", open_}, {"last_event_ids", lastEventIds_}, {"queued", queue_.size()}};
}

void EventHub::endAll() {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  cv_.notify_all();
}

void EventHub::reset() {
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  queue_.clear();
  mode_ = Mode::Normal;
  retryAfter_.clear();
  keepaliveMs_ = 15000;
  nextEvent_ = 1;
  lastEventIds_ = json::array();
  cv_.notify_all();
}

void EventHub::stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool EventHub::waitClosed(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return open_ == 0; });
}

}  // namespace teamserver
