/*
 * Tells a time made of a base, either the system's time or a fixed value, plus an offset.
 * configure checks the whole body before it takes the lock, so a refused one changes nothing. Base
 * and offset change under one mutex, so no reading mixes old and new.
 */
#include "clock.h"

#include <chrono>

namespace teamserver {

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Clock::now() const {
  std::lock_guard<std::mutex> g(mu_);
  return (fixed_ ? *fixed_ : systemNow()) + offset_;
}

Answer Clock::configure(const json& body) {
  if (!body.is_object()) return errorAnswer(400, "the body must be a JSON object");
  for (const auto& [k, v] : body.items()) {
    if (k != "now" && k != "advance") return errorAnswer(400, "unknown switch " + k);
  }
  // Empty leaves the base alone, while a JSON null inside goes back to the system's time.
  std::optional<json> fixed;
  if (auto it = body.find("now"); it != body.end()) {
    if (!it->is_null() && !it->is_number()) return errorAnswer(400, "now must be a number of seconds or null");
    fixed = *it;
  }
  double advance = 0;
  if (auto it = body.find("advance"); it != body.end()) {
    if (!it->is_number()) return errorAnswer(400, "advance must be a number of seconds");
    advance = it->get<double>();
  }
  std::lock_guard<std::mutex> g(mu_);
  if (fixed) {
    offset_ = 0;
    fixed_ = fixed->is_null() ? std::nullopt : std::optional<double>(fixed->get<double>());
  }
  // Advances add up: now 1000 with advance 60 reads 1060, and a later advance of 40 reads 1100.
  offset_ += advance;
  return jsonAnswer(200, viewLocked());
}

json Clock::view() const {
  std::lock_guard<std::mutex> g(mu_);
  return viewLocked();
}

json Clock::viewLocked() const {
  double now = (fixed_ ? *fixed_ : systemNow()) + offset_;
  return json{{"now", now}, {"fixed", fixed_.has_value()}, {"offset", offset_}};
}

void Clock::reset() {
  std::lock_guard<std::mutex> g(mu_);
  fixed_.reset();
  offset_ = 0;
}

}  // namespace teamserver
