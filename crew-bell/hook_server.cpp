#include "hook_server.h"

#include "hub_reply.h"
#include "loopback.h"

#include <chrono>

namespace crew {

HttpResponse askServer(HttpRequest direct, const std::string& apiPath) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto viaHub = hubRequest(direct.method, apiPath);
  if (!viaHub) return net().send(direct);
  for (const auto& [name, value] : direct.headers) {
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
  if (r.ok() && r.status < 500 && !r.header(kFromServerHeader).empty()) return r;
  if (direct.timeout > 0) {
    double left = direct.timeout - std::chrono::duration<double>(Clock::now() - start).count();
    // The hub took the whole time: the server is slow, and asking it again
    // would only make the hook later.
    if (left <= 0.01) {
      if (r.ok()) r.error = Status(ErrorCode::timeout, "timeout");
      return r;
    }
    direct.timeout = left;
  }
  return net().send(direct);
}

}  // namespace crew
