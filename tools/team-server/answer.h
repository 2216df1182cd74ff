// A reply as the handlers build it, before it goes on the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace teamserver {

using json = nlohmann::json;

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Compact JSON; bad UTF-8 in texts is replaced rather than thrown on, since
// request bodies and headers end up in the request log as they came.
inline std::string compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline Answer jsonAnswer(int status, const json& j) {
  Answer a;
  a.status = status;
  a.body = compact(j);
  return a;
}

inline Answer errorAnswer(int status, const std::string& error) {
  return jsonAnswer(status, json{{"error", error}});
}

}  // namespace teamserver
