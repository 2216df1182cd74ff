#include "loopback.h"

#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "sessions.h"
#include "codex_bridge.h"
#include "settings.h"
#include "statedir.h"
#include "platform.h"
#include "brief.h"
#include "work_answers.h"

#include <vector>

namespace crew {

namespace {

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct Route {
  std::string method;
  std::string pattern;  // "{id}" stands for one non-empty segment
  Handler handler;
};

// Matches the path against the pattern; the "{id}" segment goes to id.
bool matchPath(const std::string& pattern, const std::string& p, std::string& id) {
  auto brace = pattern.find("{id}");
  if (brace == std::string::npos) return pattern == p;
  std::string prefix = pattern.substr(0, brace);
  std::string suffix = pattern.substr(brace + 4);
  if (p.size() <= prefix.size() + suffix.size()) return false;
  if (p.compare(0, prefix.size(), prefix) != 0) return false;
  if (p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string seg = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
  if (seg.empty() || seg.find('/') != std::string::npos) return false;
  id = seg;
  return true;
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The hub's token, with or without the "Bearer " prefix.
bool authorized(const hub& h, const ServerRequest& req) {
  std::string auth = req.header("Authorization");
  std::string_view given = auth;
  if (given.size() >= 7 && given.substr(0, 7) == "Bearer ") given.remove_prefix(7);
  return sameToken(given, h.token);
}

void refuse(ServerResponse& res) { writeOut(res, 401, Json{{"error", "unauthorized"}}); }

void statusRoute(hub& h, ServerResponse& res) { writeOut(res, 200, statusReply(h)); }

void receiverRoute(hub& h, const ServerRequest& req, ServerResponse& res) {
  Body body = readBody(req);
  long pid = 0;
  std::string mode;
  if (body.bad || (!body.empty && !body.value.is_object() && !body.value.is_null())) {
    writeOut(res, 400, Json{{"error", "invalid_json"}});
    return;
  }
  if (!body.empty && body.value.is_object()) {
    const Json& p = member(body.value, "pid");
    const Json& m = member(body.value, "mode");
    if ((!p.is_null() && !p.is_number_integer()) || (!m.is_null() && !m.is_string())) {
      writeOut(res, 400, Json{{"error", "invalid_json"}});
      return;
    }
    if (p.is_number_integer()) {
      auto n = p.get<std::int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) {
        writeOut(res, 400, Json{{"error", "invalid_json"}});
        return;
      }
      pid = static_cast<long>(n);
    }
    if (m.is_string()) mode = m.get<std::string>();
  }

  std::optional<Json> saved;
  if (mode == "off") {
    saved = updateState([](Json& s) {
      s["receiving"] = "off";
      s.erase("receiver");
    });
    record("session", "Switched to inbox only");
  } else if (mode == "pin") {
    auto rec = readActive(pid);
    if (!rec || !rec->live(now())) {
      writeOut(res, 404, Json{{"error", "session_not_active"}});
      return;
    }
    saved = updateState([pid](Json& s) {
      s["receiver"] = pid;
      s.erase("receiving");
    });
    record("session", "Receiving in " + chatName(rec->cwd), Json{{"pid", pid}});
  } else {
    saved = updateState([](Json& s) {
      s.erase("receiver");
      s.erase("receiving");
    });
    record("session", "Receiving in the session you work in");
  }
  h.bump();
  if (!saved) {
    // The choice was not stored: saying it was would mislead the app.
    writeOut(res, 500, Json{{"message", "Could not save the receiving choice."}});
    return;
  }
  writeOut(res, 200, statusReply(h));
}

void changesRoute(hub& h, const ServerRequest& req, ServerResponse& res) {
  std::int64_t since = 0;
  if (auto s = req.param("since")) since = parseInt(*s).value_or(0);
  std::int64_t v = h.version();
  if (since < v) {
    writeOut(res, 200, Json{{"version", v}});
    return;
  }
  writeOut(res, 200, Json{{"version", h.waitForChange(v, 25)}});
}

} // namespace

void writeOut(ServerResponse& res, int status, const Json& value) {
  res.status = status;
  res.contentType = "application/json";
  res.body = toJSON(value) + "\n";
}

void writeOut(ServerResponse& res, int status, const OrderedJson& value) {
  res.status = status;
  res.contentType = "application/json";
  res.body = toJSON(value) + "\n";
}

Body readBody(const ServerRequest& req) {
  Body b;
  std::string_view bytes = req.body;
  if (bytes.empty()) return b;
  b.empty = false;
  if (bytes.size() > 1048576) bytes = bytes.substr(0, 1048576);
  auto v = parseJSON(bytes);
  if (!v) {
    b.bad = true;
  } else {
    b.value = std::move(*v);
  }
  return b;
}

OrderedJson statusReply(hub& h) {
  Json auth = readJSON("auth.json").value_or(Json::object());
  Json state = readJSON("state.json").value_or(Json::object());
  long receiver = chooseSession("");
  double t = now();
  OrderedJson sessionsOut = OrderedJson::array();
  for (const auto& a : actives()) {
    OrderedJson s = OrderedJson::object();
    s["pid"] = a.pid;
    s["name"] = chatName(a.cwd);
    if (!a.cwd.empty()) s["cwd"] = a.cwd;
    s["last_prompt"] = a.lastPrompt;
    s["active"] = a.live(t);
    s["receiving"] = a.pid == receiver;
    sessionsOut.push_back(std::move(s));
  }
  std::size_t pending = 0;
  locked("pending", [&] {
    if (auto bytes = readFile(path("pending.jsonl"))) pending = parseLines(*bytes).size();
  });
  status::View live = h.live.get();
  const Json& base = member(auth, "base");
  const Json& problem = member(state, "auth_problem");
  const Json& receiving = member(state, "receiving");

  // Keys in byte order, as every map reply of the interface.
  OrderedJson o = OrderedJson::object();
  o["codex_idle_delivery"] = codexDesktopCurrent();
  o["connected"] = live.connected;
  o["idle_after"] = settings().idleSeconds;
  o["pending"] = pending;
  o["pinned"] = truthy(member(state, "receiver"));
  o["problem"] = truthy(problem) ? pyStr(problem) : live.lastError;
  o["receiver"] = receiver;
  o["receiving"] = receiving.is_string() && receiving.get<std::string>() == "off" ? "off" : "on";
  o["server"] = settings().server;
  o["sessions"] = std::move(sessionsOut);
  o["signed_in"] = base.is_string() && base.get<std::string>() == settings().server;
  o["version"] = kVersion;
  return o;
}

ServerHandler routes(hub& h) {
  auto table = std::make_shared<std::vector<Route>>(std::vector<Route>{
      {"GET", "/status", [&h](const ServerRequest&, ServerResponse& res) { statusRoute(h, res); }},
      {"GET", "/brief/workspaces",
       [&h](const ServerRequest& req, ServerResponse& res) { briefWorkspace(h, req, res); }},
      {"POST", "/brief/workspaces",
       [&h](const ServerRequest& req, ServerResponse& res) { briefWorkspace(h, req, res); }},
      {"POST", "/receiver", [&h](const ServerRequest& req, ServerResponse& res) { receiverRoute(h, req, res); }},
      {"POST", "/work-changed",
       [&h](const ServerRequest&, ServerResponse& res) {
         h.bump();
         writeOut(res, 200, Json{{"updated", true}});
       }},
      {"GET", "/changes", [&h](const ServerRequest& req, ServerResponse& res) { changesRoute(h, req, res); }},
      {"GET", "/continuations",
       [&h](const ServerRequest& req, ServerResponse& res) { continuationsRoute(h, req, res); }},
      {"POST", "/continue", [&h](const ServerRequest& req, ServerResponse& res) { continueRoute(h, req, res); }},
  });
  return [&h, table](const ServerRequest& req, ServerResponse& res) {
    // The gate has let only the token through; checked again so that the
    // table is never served without it.
    if (!authorized(h, req)) {
      refuse(res);
      return;
    }
    h.touchClient();
    bool pathKnown = false;
    for (const auto& r : *table) {
      std::string id;
      if (!matchPath(r.pattern, req.path, id)) continue;
      pathKnown = true;
      if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
        ServerRequest withId = req;
        withId.pathParam = id;
        r.handler(withId, res);
        return;
      }
    }
    res.status = pathKnown ? 405 : 404;
    res.contentType = "text/plain; charset=utf-8";
    res.body = pathKnown ? "Method Not Allowed\n" : "404 page not found\n";
  };
}

ServerGate tokenGate(hub& h) {
  return [&h](const ServerRequest& req, ServerResponse& res) {
    if (authorized(h, req)) return true;
    refuse(res);
    return false;
  };
}

std::optional<Json> hubCall(const std::string& method, const std::string& p) {
  auto rec = readJSON("hub.json");
  if (!rec) return std::nullopt;
  auto port = integer(member(*rec, "port")).value_or(0);
  std::string bearer = textOf(member(*rec, "token"));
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
  HttpResponse r = net().send(req);
  if (!r.ok()) return std::nullopt;
  return parseObject(r.body);
}

} // namespace crew
