/*
 * Builds the HTTP requests, sends them through net() and turns what comes back into a RawReply, a
 * JSON object or an error status. Both the token calls and callJSON build through bodyRequest,
 * which encodes the body and hands over to newRequest for the checks and the common headers. The
 * token calls then share authorizedRequest and differ in the reply: authorizedCall passes on
 * whatever status came, while callAuthedContext lets objectReply judge it. Nothing is kept between
 * calls; the server and the Host override are read from settings() for each request.
 */
#include "client.h"

#include "settings.h"

#include <cctype>

namespace crew {

namespace {

// Erases each entry of that name in any letter case before appending, so "user-agent" replaces
// "User-Agent" and one value per name remains.
void setHeader(Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  headers.emplace_back(name, value);
}

// A request with a JSON body, form fields or no body, through newRequest;
// invalid when the body cannot be encoded or the request cannot be built.
Result<HttpRequest> bodyRequest(const std::string& method, const std::string& url, const std::optional<Json>& body,
                                const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                                Headers headers) {
  std::optional<std::string> encoded;
  // A JSON body wins when a form is given too. The Content-Type goes last in the list, and
  // newRequest applies the list in order, so it replaces one that the caller passed.
  if (body) {
    encoded = encodeJSON(*body);
    if (!encoded) return Status(ErrorCode::invalid, "json: unsupported value");
    headers.emplace_back("Content-Type", "application/json");
  } else if (form) {
    encoded = formEncode(*form);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto req = newRequest(method, url, encoded, headers);
  if (!req) return Status(ErrorCode::invalid, "invalid request: " + method + " " + url);
  return std::move(*req);
}

// The Host override names the team server: a URL elsewhere (file storage
// on another origin, whose signed links cover their own host) keeps its own.
bool onServerOrigin(const Url& url) {
  // Scheme, host and port must all match, so the same host on another port counts as elsewhere. A
  // server setting that does not parse matches nothing, and the override is then not sent.
  auto server = parseUrl(settings().server);
  return server && equalsIgnoringCase(server->scheme, url.scheme) && equalsIgnoringCase(server->host, url.host) &&
         server->port == url.port;
}

Status notAnObject() { return Status(ErrorCode::parse, "the server's reply is not a JSON object"); }

// The authorized request of the raw and JSON calls, with the given overall
// limit.
Result<RawReply> authorizedCall(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                                const std::string& url, const std::string& accessToken, const std::optional<Json>& body,
                                double timeout) {
  auto req = authorizedRequest(method, url, accessToken, body, timeout);
  if (!req.ok()) return req.status();
  req->cancel = cancel;
  HttpResponse r = net().send(*req);
  // Only a failed exchange is an error here: a 404 goes back as a RawReply with status 404 and its
  // body.
  if (!r.ok()) return r.error;
  return RawReply{r.status, std::move(r.body)};
}

}  // namespace

Result<HttpRequest> authorizedRequest(const std::string& method, const std::string& url, const std::string& accessToken,
                                      const std::optional<Json>& body, double timeout) {
  auto req = bodyRequest(method, url, body, std::nullopt,
                         {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken}});
  if (!req.ok()) return req.status();
  req->maxBody = kRawReplyLimit;
  req->timeout = timeout;
  return req;
}

Result<Json> objectReply(const HttpResponse& r) {
  if (!r.ok()) return r.error;
  // 399 still passes and 400 is the first error, so the body of an error reply is never parsed.
  if (r.status > 399) return Status::http(r.status);
  auto v = parseObject(r.body, true);
  if (!v) return notAnObject();
  return std::move(*v);
}

std::optional<HttpRequest> newRequest(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body, const Headers& extra) {
  if (method.empty()) return std::nullopt;
  for (char c : method) {
    // The cast matters: isalpha is undefined for a negative char. Allowing letters only also keeps
    // spaces and line breaks out of the method.
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  // The order decides who wins: extra headers may replace the User-Agent, and the Host override
  // comes last so that it replaces a Host among them.
  setHeader(req.headers, "User-Agent", kUserAgent);
  for (const auto& [k, v] : extra) setHeader(req.headers, k, v);
  if (!settings().hostHeader.empty() && onServerOrigin(*parsed)) setHeader(req.headers, "Host", settings().hostHeader);
  // A default that authorizedRequest overwrites with its caller's timeout; callJSON keeps it.
  req.timeout = kOrdinaryTimeout;
  req.readTimeout = 70;
  return req;
}

Result<RawReply> rawCallContext(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                                const std::string& url, const std::string& accessToken,
                                const std::optional<Json>& body) {
  return authorizedCall(cancel, method, url, accessToken, body, kOrdinaryTimeout);
}

Result<RawReply> rawCall(const std::string& method, const std::string& url, const std::string& accessToken,
                         const std::optional<Json>& body) {
  return rawCallContext(nullptr, method, url, accessToken, body);
}

Result<Json> callAuthedContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                               const std::string& accessToken, const std::optional<Json>& body, double timeout) {
  auto req = authorizedRequest(method, url, accessToken, body, timeout);
  if (!req.ok()) return req.status();
  req->cancel = cancel;
  return objectReply(net().send(*req));
}

Result<Json> callJSON(const std::string& method, const std::string& url,
                      const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                      const std::optional<Json>& body) {
  auto req = bodyRequest(method, url, body, form, {});
  if (!req.ok()) return req.status();
  req->maxBody = kOAuthReplyLimit;
  HttpResponse r = net().send(*req);
  if (!r.ok()) return r.error;
  // Unlike objectReply, this passes the Retry-After header on with the error, so that the caller
  // can see how long to wait.
  if (r.status > 399) return Status::http(r.status, r.header("Retry-After"));
  auto v = parseObject(r.body);
  if (!v) return notAnObject();
  return std::move(*v);
}

Result<std::string> field(const Json& obj, const std::string& name) {
  const Json& v = member(obj, name);
  // A number, a null and an empty text all end in the same error as an absent member.
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return Status(ErrorCode::parse, "missing " + name);
}

}  // namespace crew
