/*
 * Builds requests to the hub on this computer and sends a hook's server calls through it, with a
 * direct call as the fallback. Both attempts of askServer draw on one time budget, so the fallback
 * gets only what the hub left over.
 */
#include "hook_server.h"

#include "hub_reply.h"
#include "loose.h"
#include "settings.h"
#include "statedir.h"

#include <chrono>

namespace crew {

std::optional<HttpRequest> hubRequest(const std::string& method, const std::string& p) {
  auto rec = readJSON("hub.json");
  if (!rec) return std::nullopt;
  // A missing or unreadable port becomes 0 and is turned away by the range check below.
  auto port = integer(member(*rec, "port")).value_or(0);
  std::string bearer = stringOrEmpty(member(*rec, "token"));
  if (port <= 0 || port > 65535) return std::nullopt;
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + p;
  req.headers = {{"Authorization", "Bearer " + bearer}};
  req.timeout = 3;
  req.connectTimeout = 3;
  req.readTimeout = 3;
  req.reuse = false;
  req.maxBody = 8 * 1024 * 1024;
  return req;
}

HttpResponse askServer(HttpRequest direct) {
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now();
  // The hub's forwarded routes are the server's paths under its prefix.
  const std::string prefix = settings().server + "/api/david/v1/";
  std::optional<HttpRequest> viaHub;
  // Dropping one character less than the prefix keeps its last slash: the server's
  // ".../api/david/v1/guard" is asked of the hub as "/guard".
  if (direct.url.starts_with(prefix)) viaHub = hubRequest(direct.method, direct.url.substr(prefix.size() - 1));
  if (!viaHub) return net().send(direct);
  for (const auto& [name, value] : direct.headers) {
    // The caller's Authorization is not copied, since the hub request already carries the hub's
    // own token.
    if (equalsIgnoringCase(name, "Content-Type") || equalsIgnoringCase(name, "Accept")) {
      viaHub->headers.emplace_back(name, value);
    }
  }
  viaHub->body = direct.body;
  if (direct.timeout > 0) {
    viaHub->timeout = direct.timeout;
    viaHub->connectTimeout = direct.timeout;
    viaHub->readTimeout = direct.timeout;
  }
  viaHub->maxBody = direct.maxBody;
  HttpResponse r = net().send(*viaHub);
  // An answer without this header came from the hub itself, such as a refusal of its token, and
  // says nothing about the server.
  if (r.ok() && r.status < 500 && !r.header(kFromServerHeader).empty()) return r;
  if (direct.timeout > 0) {
    double left = direct.timeout - std::chrono::duration<double>(Steady::now() - start).count();
    // The hub took the whole time: the server is slow, and asking it again
    // would only make the hook later.
    if (left <= 0.01) {
      // The reply was not accepted above, so it becomes an error rather than passing for the
      // server's answer.
      if (r.ok()) r.error = Status(ErrorCode::timeout, "timeout");
      return r;
    }
    // With a limit of 5 seconds and 2 spent on the hub, the direct call gets 3.
    direct.timeout = left;
  }
  return net().send(direct);
}

}  // namespace crew
