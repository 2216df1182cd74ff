// Forwarding of the app's requests to the team server: threads, messages,
// parts, the environment, notes, files, the brief and team management all go
// through the hub with the signed-in user's token, and the thread list and
// threads are answered from, and kept in, the chat cache.
#pragma once

#include "chat_cache.h"
#include "client.h"
#include "json.h"
#include "net.h"
#include "result.h"

#include <optional>
#include <string>
#include <string_view>

namespace crew {

class Hub;

// The text of the error that means no usable token.
inline constexpr std::string_view kNotSignedInText = "Sign in to Kelvra David first.";

// One call of <server>/api/david/v1 + path with the user's token, once more
// with a refreshed token after a 401. Signed out: the signedOut error with
// kNotSignedInText. Any status the server answers is a reply, not an error.
Result<RawReply> apiRaw(const std::string& method, const std::string& path, const std::optional<Json>& body);

// Team creation: /manage with action "create", falling back to the older
// /david when the server does not know the action. The client's body may be
// null.
Result<RawReply> createTeam(const Json& clientBody);

// One POST /files call of the transfers: the reply object of a 2xx; a
// refusal (Status::refused, with serverSays' words) for another status; the
// call's own error otherwise.
Result<Json> filesCall(const Json& body);

// Serves every forwarded route. path is the route's own path (routePath):
// what decides the side effects and what the team server is asked for.
void proxy(Hub& h, const ServerRequest& req, const std::string& path, ServerResponse& res);

// The path of a forwarded route: its pattern, with its "{id}" segment as the
// client wrote it (written), or the decoded id escaped when there is no such
// text. Routes match the decoded path, so "/%73end" is "/send": the hub
// decides and forwards on the route's own name, never on the client's
// spelling of it, while the id reaches the server in the client's escapes.
std::string routePath(std::string_view pattern, std::string_view id, std::string_view written = {});

// Answers a thread body with its tag and where it came from ("fresh",
// "offline", "saved"); 304 when the client holds that tag.
void serveCached(ServerResponse& res, const ServerRequest& req, CachedBody cached, std::string_view state);

// The path and query sent on to the team server: the route's path (so an
// escaped "/" inside an id stays one segment), and the request's query
// without "cached".
std::string forwardedTarget(const ServerRequest& req, std::string_view path);

}  // namespace crew
