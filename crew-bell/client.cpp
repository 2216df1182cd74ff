#include "client.h"

#include "signin.h"
#include "settings.h"

#include <cctype>

namespace crew {

Failure Failure::http(int code, std::string retryAfter) {
  return Failure{"HTTP " + std::to_string(code), code, std::move(retryAfter)};
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void setHeader(Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(name, value);
}

// The authorized request of the raw and JSON calls, with the given overall
// limit.
RawResult authorizedCall(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                         const std::string& url, const std::string& accessToken,
                         const std::optional<Json>& body, double timeout) {
  RawResult out;
  std::optional<std::string> encoded;
  Headers headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken}};
  if (body) {
    encoded = encodeJSON(*body);
    if (!encoded) {
      out.error.message = "json: unsupported value";
      return out;
    }
    headers.emplace_back("Content-Type", "application/json");
  }
  auto req = newRequest(method, url, encoded, headers);
  if (!req) {
    out.error.message = "invalid request: " + method + " " + url;
    return out;
  }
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

} // namespace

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

RawResult rawCallContext(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                         const std::string& url, const std::string& accessToken,
                         const std::optional<Json>& body) {
  return authorizedCall(cancel, method, url, accessToken, body, kOrdinaryTimeout);
}

RawResult rawCall(const std::string& method, const std::string& url, const std::string& accessToken,
                  const std::optional<Json>& body) {
  return rawCallContext(nullptr, method, url, accessToken, body);
}

JsonResult callAuthedContext(const std::shared_ptr<Cancel>& cancel, const std::string& method,
                             const std::string& url, const std::string& accessToken,
                             const std::optional<Json>& body, double timeout) {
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
  std::optional<std::string> encoded;
  Headers headers;
  if (body) {
    encoded = encodeJSON(*body);
    if (!encoded) {
      out.error.message = "json: unsupported value";
      return out;
    }
    headers.emplace_back("Content-Type", "application/json");
  } else if (form) {
    encoded = formEncode(*form);
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto req = newRequest(method, url, encoded, headers);
  if (!req) {
    out.error.message = "invalid request: " + method + " " + url;
    return out;
  }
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

} // namespace crew
