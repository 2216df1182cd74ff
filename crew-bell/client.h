// Every request the program sends to the team server: requests with the
// program's User-Agent and the Host override, calls with a given token, raw
// calls for forwarding, and the unauthenticated JSON and form calls of the
// sign-in. (The calls that take the shared sign-in's token, with one retry
// after a refused token, are signin.h's api().)
#pragma once

#include "json.h"
#include "net.h"
#include "result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// A reply as it came, whatever its status.
struct RawReply {
  int status = 0;
  std::string body;
};

// Limits of reply bodies.
inline constexpr std::size_t kRawReplyLimit = 8388608;
inline constexpr std::size_t kOAuthReplyLimit = 4194304;

// How long requests of each client may take in all (0: no limit).
inline constexpr double kOrdinaryTimeout = 60;

// A request to url with the User-Agent, the extra headers (which replace
// earlier ones) and the Host override; nothing for an invalid method or URL.
std::optional<HttpRequest> newRequest(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body, const Headers& extra);

// A reply of any status; an error only when none came (the network layer's
// code), or invalid when the request cannot be made.
Result<RawReply> rawCallContext(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                                const std::string& url, const std::string& accessToken,
                                const std::optional<Json>& body);
Result<RawReply> rawCall(const std::string& method, const std::string& url, const std::string& accessToken,
                         const std::optional<Json>& body);
// rawCallContext, then an HTTP error for a status above 399, else the body as
// an object with exact numbers (parse when it is not one).
Result<Json> callAuthedContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                               const std::string& accessToken, const std::optional<Json>& body,
                               double timeout = kOrdinaryTimeout);
// The request of an authorized call: its JSON body (or none), Accept
// application/json and the bearer token, through newRequest, limited to
// timeout in all and to kRawReplyLimit of reply.
Result<HttpRequest> authorizedRequest(const std::string& method, const std::string& url, const std::string& accessToken,
                                      const std::optional<Json>& body, double timeout = kOrdinaryTimeout);
// A reply as callAuthedContext takes it: the request's error, an HTTP error
// for a status above 399, else the body as an object with exact numbers.
Result<Json> objectReply(const HttpResponse& r);
// The unauthenticated call of the OAuth endpoints: a JSON body, form fields,
// or nothing. An HTTP error keeps the reply's Retry-After.
Result<Json> callJSON(const std::string& method, const std::string& url,
                      const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                      const std::optional<Json>& body);
// The member when it is a non-empty text; else the parse error
// "missing <name>".
Result<std::string> field(const Json& obj, const std::string& name);

}  // namespace crew
