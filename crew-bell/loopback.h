// The hub's loopback HTTP interface: the route table behind the bearer-token
// check, the core routes, and hubCall, with which the program's other
// processes reach the running hub. The reply conventions are hub_reply.h's.
#pragma once

#include "hub_reply.h"
#include "json.h"
#include "net.h"

#include <functional>
#include <optional>
#include <string>

namespace crew {

class Hub;

// The whole interface of a hub: token check, then the route table; and
// which of its requests the server may answer on its waiting thread.
struct Loopback {
  ServerHandler handle;
  ServerQuick quick;
};
Loopback loopback(Hub& h);
// The route table alone.
ServerHandler routes(Hub& h);
// The token check alone, for the server to run before it reads a body: a
// client without the token never gets a byte of its body read.
ServerGate tokenGate(Hub& h);

// The hub's status reply.
OrderedJson statusReply(Hub& h);

// Calls the running hub with a 3-second limit; the reply decoded as a JSON
// object whatever its status, or nothing.
std::optional<Json> hubCall(const std::string& method, const std::string& path);

}  // namespace crew
