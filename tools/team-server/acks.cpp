/*
 * Answers acknowledgement requests from a table of states by id, and logs the id lists it accepts.
 * A request is checked first, then either refused with the configured failure status or logged and
 * answered id by id. configure sets the switches that answer and delayMs read, view shows the
 * switches together with both logs, and reset empties everything. One mutex guards all of this
 * state, so each call sees the switches of a single moment.
 */
#include "acks.h"

namespace teamserver {

Answer Acks::answer(const std::string& body) {
  // Without exceptions, bad JSON parses to a discarded value, which is no object and so ends in
  // the same 422 as a missing list.
  json req = json::parse(body, nullptr, false);
  const json* ids = req.is_object() && req.contains("ids") ? &req["ids"] : nullptr;
  if (!ids || !ids->is_array()) return jsonAnswer(422, json{{"detail", "ids must be a list"}});
  for (const auto& id : *ids) {
    if (!id.is_string()) return jsonAnswer(422, json{{"detail", "ids must be texts"}});
  }
  bool delivered = req.contains("delivered") && req["delivered"].is_boolean() && req["delivered"].get<bool>();
  std::lock_guard<std::mutex> g(mu_);
  // A set failure returns before the logging below, so the refused ids show up in neither log.
  if (fail_) return jsonAnswer(fail_, json{{"detail", "ack failed"}});
  (delivered ? delivered_ : asked_).push_back(*ids);
  json current = json::array();
  json states = json::object();
  // With "b" set to "missing" and "c" to "read", the ids a, b, c give current [a] and states {a:
  // current, c: read}.
  for (const auto& idv : *ids) {
    std::string id = idv.get<std::string>();
    auto it = states_.find(id);
    std::string state = it == states_.end() ? "current" : it->second;
    if (state == "missing") continue;
    if (state == "current") current.push_back(id);
    states[id] = state;
  }
  return jsonAnswer(200, json{{"current", current}, {"states", states}});
}

long long Acks::delayMs() {
  std::lock_guard<std::mutex> g(mu_);
  return delayMs_;
}

Answer Acks::configure(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "an object is required");
  // Everything is checked before anything changes, so that a bad body
  // leaves the switches as they were.
  bool clear = body.contains("clear") && body["clear"].is_boolean() && body["clear"].get<bool>();
  if (body.contains("states")) {
    if (!body["states"].is_object()) return errorAnswer(400, "states must be an object");
    for (const auto& state : body["states"]) {
      if (!state.is_string()) return errorAnswer(400, "each state must be a text");
    }
  }
  if (body.contains("fail") && !body["fail"].is_number_integer()) {
    return errorAnswer(400, "fail must be a status or 0");
  }
  if (body.contains("delay_ms") && (!body["delay_ms"].is_number_integer() || body["delay_ms"].get<long long>() < 0)) {
    return errorAnswer(400, "delay_ms must be a whole number of at least 0");
  }
  std::lock_guard<std::mutex> g(mu_);
  // Clearing comes before the merge, so one body can replace the whole table; without "clear", ids
  // it does not name keep their state.
  if (clear) states_.clear();
  if (body.contains("states")) {
    for (auto it = body["states"].begin(); it != body["states"].end(); ++it) {
      states_[it.key()] = it.value().get<std::string>();
    }
  }
  if (body.contains("fail")) fail_ = body["fail"].get<int>();
  if (body.contains("delay_ms")) delayMs_ = body["delay_ms"].get<long long>();
  return jsonAnswer(200, settingsLocked());
}

// The caller holds mu_, which the same thread must not lock again.
json Acks::settingsLocked() const { return json{{"states", states_}, {"fail", fail_}, {"delay_ms", delayMs_}}; }

json Acks::view() {
  std::lock_guard<std::mutex> g(mu_);
  json v = settingsLocked();
  v["asked"] = asked_;
  v["delivered"] = delivered_;
  return v;
}

void Acks::reset() {
  std::lock_guard<std::mutex> g(mu_);
  states_.clear();
  fail_ = 0;
  delayMs_ = 0;
  asked_ = json::array();
  delivered_ = json::array();
}

}  // namespace teamserver
