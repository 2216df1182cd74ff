#include "client.h"

#include "settings.h"
#include "signin.h"

#include <cctype>

namespace crew {

Failure Failure::http(int code, std::string retryAfter) {
  return Failure{"HTTP " + std::to_string(code), code, std::move(retryAfter)};
}

namespace {

void setHeader(Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  headers.emplace_back(name, value);
}

// A request with a JSON body, form fields or no body, through newRequest;
// nothing (and the reason in error) when the body cannot be encoded or the
// request cannot be built.
std::optional<HttpRequest> bodyRequest(const std::string& method, const std::string& url,
                                       const std::optional<Json>& body,
                                       const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                                       Headers headers, Failure& error) {
  std::optional<std::string> encoded;
  if (body) {
    encoded = encodeJSON(*body);
    if (!encoded) {
      error.message = "json: unsupported value";
      return std::nullopt;
    }
    headers.emplace_back("Content-Type", "application/json");
  } else if (form) {
    encoded = formEncode(*form);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto req = newRequest(method, url, encoded, headers);
  if (!req) error.message = "invalid request: " + method + " " + url;
  return req;
}

// The authorized request of the raw and JSON calls, with the given overall
// limit.
RawResult authorizedCall(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                         const std::string& accessToken, const std::optional<Json>& body, double timeout) {
  RawResult out;
  auto req = bodyRequest(method, url, body, std::nullopt,
                         {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken}}, out.error);
  if (!req) return out;
  req->cancel = cancel;
  req->maxBody = kRawReplyLimit;
  req->timeout = timeout;
  HttpResponse r = net().send(*req);
  if (!r.ok()) {
    out.error.message = r.error;
    return out;
  }
  out.status = r.status;
  out.body = std::move(r.body);
  return out;
}

}  // namespace

std::optional<HttpRequest> newRequest(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& body, const Headers& extra) {
  if (method.empty()) return std::nullopt;
  for (char c : method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!parseUrl(url)) return std::nullopt;
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  setHeader(req.headers, "User-Agent", kUserAgent);
  for (const auto& [k, v] : extra) setHeader(req.headers, k, v);
  if (!settings().hostHeader.empty()) setHeader(req.headers, "Host", settings().hostHeader);
  req.timeout = kOrdinaryTimeout;
  req.readTimeout = 70;
  return req;
}

RawResult rawCallContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                         const std::string& accessToken, const std::optional<Json>& body) {
  return authorizedCall(cancel, method, url, accessToken, body, kOrdinaryTimeout);
}

RawResult rawCall(const std::string& method, const std::string& url, const std::string& accessToken,
                  const std::optional<Json>& body) {
  return rawCallContext(nullptr, method, url, accessToken, body);
}

JsonResult callAuthedContext(const std::shared_ptr<Cancel>& cancel, const std::string& method, const std::string& url,
                             const std::string& accessToken, const std::optional<Json>& body, double timeout) {
  JsonResult out;
  RawResult raw = authorizedCall(cancel, method, url, accessToken, body, timeout);
  if (raw.error.failed()) {
    out.error = raw.error;
    return out;
  }
  if (raw.status > 399) {
    out.error = Failure::http(raw.status);
    return out;
  }
  auto v = parseObject(raw.body, true);
  if (!v) {
    out.error.message = "the server's reply is not a JSON object";
    return out;
  }
  out.value = std::move(*v);
  return out;
}

JsonResult api(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  std::string url = settings().server + "/api/david/v1" + path;
  for (int attempt = 0; attempt < 2; ++attempt) {
    TokenResult t = accessToken(attempt == 1);
    if (t.error.failed()) return JsonResult{Json(), t.error};
    if (t.token.empty()) return JsonResult{Json(), Failure::of("not signed in")};
    JsonResult r = callAuthedContext(nullptr, method, url, t.token, body);
    if (attempt == 0 && r.error.code == 401) continue;
    return r;
  }
  return JsonResult{Json(), Failure::of("not signed in")};
}

JsonResult callJSON(const std::string& method, const std::string& url,
                    const std::optional<std::vector<std::pair<std::string, std::string>>>& form,
                    const std::optional<Json>& body) {
  JsonResult out;
  auto req = bodyRequest(method, url, body, form, {}, out.error);
  if (!req) return out;
  req->maxBody = kOAuthReplyLimit;
  HttpResponse r = net().send(*req);
  if (!r.ok()) {
    out.error.message = r.error;
    return out;
  }
  if (r.status > 399) {
    out.error = Failure::http(r.status, r.header("Retry-After"));
    return out;
  }
  auto v = parseObject(r.body);
  if (!v) {
    out.error.message = "the server's reply is not a JSON object";
    return out;
  }
  out.value = std::move(*v);
  return out;
}

std::optional<std::string> field(const Json& obj, const std::string& name, Failure& error) {
  const Json& v = member(obj, name);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  error.message = "missing " + name;
  return std::nullopt;
}

}  // namespace crew
