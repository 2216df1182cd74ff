// How every route of the hub's loopback interface reads its request body and
// writes its JSON reply.
#pragma once

#include "json.h"
#include "net.h"

#include <string_view>

namespace crew {

// Set on a forwarded reply that is the team server's own answer, so that a
// caller can tell it from the hub's answers (not signed in, offline, a route
// an older hub does not have).
inline constexpr std::string_view kFromServerHeader = "X-Kelvra-From-Server";

// A JSON reply: the value, one newline, Content-Type application/json.
void writeOut(ServerResponse& res, int status, const Json& value);
void writeOut(ServerResponse& res, int status, const OrderedJson& value);

// A request body read as JSON. Only the first MiB is ever looked at.
struct Body {
  bool empty = true;  // no bytes: the handler keeps its defaults
  bool bad = false;   // bytes that are not JSON
  Json value;
};
Body readBody(const ServerRequest& req, bool exact = false);

}  // namespace crew
