#include "acks.h"

namespace teamserver {

Answer Acks::answer(const std::string& body) {
  json req = json::parse(body, nullptr, false);
  const json* ids = req.is_object() && req.contains("ids") ? &req["ids"] : nullptr;
  if (!ids || !ids->is_array()) return jsonAnswer(422, json{{"detail", "ids must be a list"}});
  for (const auto& id : *ids) {
    if (!id.is_string()) return jsonAnswer(422, json{{"detail", "ids must be texts"}});
  }
  bool delivered = req.contains("delivered") && req["delivered"].is_boolean() && req["delivered"].get<bool>();
  std::lock_guard<std::mutex> g(mu_);
  if (fail_) return jsonAnswer(fail_, json{{"detail", "ack failed"}});
  (delivered ? delivered_ : asked_).push_back(*ids);
  json current = json::array();
  json states = json::object();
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

Answer Acks::configure(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "an object is required");
  std::lock_guard<std::mutex> g(mu_);
  if (body.contains("clear") && body["clear"].is_boolean() && body["clear"].get<bool>()) states_.clear();
  if (body.contains("states")) {
    if (!body["states"].is_object()) return errorAnswer(400, "states must be an object");
    for (auto it = body["states"].begin(); it != body["states"].end(); ++it) {
      if (!it.value().is_string()) return errorAnswer(400, "each state must be a text");
      states_[it.key()] = it.value().get<std::string>();
    }
  }
  if (body.contains("fail")) {
    if (!body["fail"].is_number_integer()) return errorAnswer(400, "fail must be a status or 0");
    fail_ = body["fail"].get<int>();
  }
  return jsonAnswer(200, json{{"states", states_}, {"fail", fail_}});
}

json Acks::view() {
  std::lock_guard<std::mutex> g(mu_);
  return json{{"states", states_}, {"fail", fail_}, {"asked", asked_}, {"delivered", delivered_}};
}

void Acks::reset() {
  std::lock_guard<std::mutex> g(mu_);
  states_.clear();
  fail_ = 0;
  asked_ = json::array();
  delivered_ = json::array();
}

}  // namespace teamserver
