// The hub's loopback HTTP interface: the route table behind the bearer-token
// check, the reply conventions, the core routes, and hubCall, with which the
// program's other processes reach the running hub.
#pragma once

#include "json.h"
#include "net.h"

#include <functional>
#include <optional>
#include <string>

namespace crew {

class Hub;

// The whole interface of a hub: token check, then the route table.
ServerHandler routes(Hub& h);
// The token check alone, for the server to run before it reads a body: a
// client without the token never gets a byte of its body read.
ServerGate tokenGate(Hub& h);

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

// The hub's status reply.
OrderedJson statusReply(Hub& h);

// Calls the running hub with a 3-second limit; the reply decoded as a JSON
// object whatever its status, or nothing.
std::optional<Json> hubCall(const std::string& method, const std::string& path);

}  // namespace crew
