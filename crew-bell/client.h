// Every request the program sends to the team server: requests with the
// program's User-Agent and the Host override, authenticated REST calls with one
// retry after a refused token, raw calls for forwarding, and the
// unauthenticated JSON and form calls of the sign-in.
#pragma once

#include "json.h"
#include "net.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// Why a call failed. An HTTP error (a reply with status 400 or more) carries
// its code; its text is "HTTP " and the code.
struct Failure {
  std::string message;
  int code = 0;            // the HTTP status of an HTTP error, else 0
  std::string retryAfter;  // the reply's Retry-After, from callJSON only

  bool failed() const { return !message.empty(); }
  static Failure http(int code, std::string retryAfter = {});
  static Failure of(std::string message) { return Failure{std::move(message), 0, {}}; }
};

struct JsonResult {
  Json value;
  Failure error;
  bool ok() const { return !error.failed(); }
};

struct RawResult {
  int status = 0;
  std::string body;
  Failure error;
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

RawResult rawCallContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                         const std::string& accessToken, const std::optional<Json>& body);
RawResult rawCall(const std::string& method, const std::string& url, const std::string& accessToken,
                  const std::optional<Json>& body);
// rawCallContext, then an HTTP error for a status above 399, else the body as
// an object with exact numbers.
JsonResult callAuthedContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                             const std::string& accessToken, const std::optional<Json>& body,
                             double timeout = kOrdinaryTimeout);
// An authenticated call of the server's /api/david/v1 followed by the path.
JsonResult api(const std::string& method, const std::string& path, const std::optional<Json>& body);
// The unauthenticated call of the OAuth endpoints: a JSON body, form fields,
// or nothing.
JsonResult callJSON(const std::string& method, const std::string& url,
                    const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                    const std::optional<Json>& body);
// The member when it is a non-empty text; else the error "missing <name>".
std::optional<std::string> field(const Json& obj, const std::string& name, Failure& error);

}  // namespace crew
