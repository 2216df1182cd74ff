// How other processes reach the running hub, and a hook's requests to the
// team server. The hub already holds a connection to the server (with an
// https server, a TLS session made once), so a hook asks through the hub's
// loopback forwarding: plain http to 127.0.0.1, with no TLS library loaded
// and no handshake. Only when no hub answers for the server does the hook
// open a connection of its own.
#pragma once

#include "net.h"

#include <optional>
#include <string>

namespace crew {

// A request to the running hub as hub.json names it (its port and token), with
// a 3-second limit; nothing when no hub has written one.
std::optional<HttpRequest> hubRequest(const std::string& method, const std::string& path);

// Sends direct, a call of the team server's REST interface, through the
// hub's route of the same path within direct.timeout in all. The hub's answer
// counts when it is the server's own below 500; otherwise (no hub, a refused
// token, an older hub without the route, the hub or the server failing)
// direct goes out itself with the time that is left.
HttpResponse askServer(HttpRequest direct);

}  // namespace crew
