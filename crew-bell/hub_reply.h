// The reply conventions of the hub's loopback interface, for every module
// that serves routes: JSON replies, and request bodies read as JSON.
#pragma once

#include "json.h"
#include "net.h"

namespace crew {

// A JSON reply: the value, one newline, Content-Type application/json.
void writeOut(ServerResponse& res, int status, const Json& value);
void writeOut(ServerResponse& res, int status, const OrderedJson& value);

// A request body read as JSON. Only the first MiB is ever looked at.
struct Body {
  bool empty = true;  // no bytes: the handler keeps its defaults
  bool bad = false;   // bytes that are not JSON
  Json value;
};
Body readBody(const ServerRequest& req);

}  // namespace crew
