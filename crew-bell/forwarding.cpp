/*
 * Passes the app's requests on to the team server and brings the replies back, with the saved
 * chats standing in when the server cannot be reached. proxy leads: it settles requests for a
 * saved copy first, builds the target and body, sends them through apiRaw or createTeam, then
 * updates the saved chats and the activity record before it answers. apiRaw supplies the sign-in
 * token for the calls made here. The hub's chats are the shared state, written after a reply has
 * come.
 */
#include "forwarding.h"

#include "hub.h"
#include "hub_reply.h"
#include "jsonlines.h"
#include "loose.h"
#include "settings.h"
#include "signin.h"
#include "transfers.h"

#include <cctype>
#include <vector>

namespace crew {

namespace {

// The request body as the forwarded call sends it: an object, or null for
// an empty body. Numbers are kept as the client wrote them.
struct ClientBody {
  bool bad = false;
  Json value;
};

ClientBody clientBody(const ServerRequest& req) {
  Body read = readBody(req, true);
  ClientBody b;
  // A list, text or number is valid JSON but still marks the body as bad, and value then stays
  // null.
  b.bad = read.bad || !(read.value.is_object() || read.value.is_null());
  if (!b.bad) b.value = std::move(read.value);
  return b;
}

// After a team was left, its saved threads go: the server may name the team
// it left in `left`, which wins over the one the client gave.
void forgetLeft(Hub& h, std::string_view p, const Json& body, std::string_view reply) {
  if (p != "/manage" || stringOrEmpty(member(body, "action")) != "leave") return;
  std::string team = stringOrEmpty(member(body, "team"));
  // With team "a" in the request and left "b" in the reply, "b" is dropped. A reply that does not
  // parse leaves the client's team in place, and if neither names one nothing is dropped.
  if (auto r = parseObject(reply); r && !stringOrEmpty(member(*r, "left")).empty()) {
    team = stringOrEmpty(member(*r, "left"));
  }
  if (!team.empty()) h.chats.dropTeam(team);
}

// The user's own messages go into the activity record; every successful
// write makes the app refresh.
void wrote(Hub& h, std::string_view p, const Json& body) {
  std::string given = stringOrEmpty(member(body, "text"));
  // Trimmed before the first line is cut, so "\n\nHi\nthere" is recorded as "Hi" and not as an
  // empty line. The view points into given, which has to outlive it.
  std::string_view text = trimSpace(given);
  std::string firstLine(text.substr(0, text.find('\n')));
  if (p == "/send") {
    std::vector<std::string> names;
    if (const Json& to = member(body, "to"); to.is_array()) {
      for (const Json& n : to) names.push_back(looseText(n));
    }
    record("you", "You wrote to " + join(names, ", ") + ": " + clip(firstLine, 140));
  } else if (p == "/reply") {
    record("you", "You replied: " + clip(firstLine, 140), Json{{"thread", textIfSet(member(body, "thread"))}});
  }
  h.bump();
}

void answerRaw(ServerResponse& res, const RawReply& r) {
  res.status = r.status;
  res.headers.emplace_back(std::string(kFromServerHeader), "1");
  res.contentType = "application/json";
  res.body = r.body;
}

}  // namespace

// Makes at most two calls. Only a 401 leads to the second, for which accessToken is asked with
// true; a failed connection is returned at once, so a write is not repeated after one.
Result<RawReply> apiRaw(const std::string& method, const std::string& p, const std::optional<Json>& body) {
  std::string url = settings().server + "/api/david/v1" + p;
  for (int attempt = 0;; ++attempt) {
    Result<std::string> token = accessToken(attempt > 0);
    // An empty token counts as signed out, so no call goes out without one.
    if (token.status().code() == ErrorCode::signedOut || (token.ok() && token->empty())) {
      return Status(ErrorCode::signedOut, std::string(kNotSignedInText));
    }
    if (!token.ok()) return token.status();
    Result<RawReply> r = rawCall(method, url, *token, body);
    // A second refusal is the server's answer, passed on as it came.
    if (!r.ok() || r->status != 401 || attempt > 0) return r;
  }
}

Result<RawReply> createTeam(const Json& given) {
  Json create = {{"action", "create"}, {"name", member(given, "name")}};
  if (given.is_object() && given.contains("emails")) {
    const Json& emails = given["emails"];
    // An empty list is left out of the request, while any other value, even one that is not a
    // list, is sent for the server to judge.
    if (!(emails.is_array() && emails.empty())) create["emails"] = emails;
  }
  Result<RawReply> r = apiRaw("POST", "/manage", create);
  if (!r.ok() || r->status != 404) return r;
  // A server that does not know the action: its older route takes the body
  // as the client sent it.
  auto reply = parseObject(r->body);
  // A 404 with another detail is the server's answer to this request, so it goes back without a
  // second attempt.
  if (!reply || stringOrEmpty(member(*reply, "detail")) != "Not Found") return r;
  return apiRaw("POST", "/david", given);
}

Result<Json> filesCall(const Json& body) {
  Result<RawReply> r = apiRaw("POST", "/files", body);
  if (!r.ok()) return r.status();
  // Here a refusal becomes an error status, unlike in apiRaw, whose callers get the server's
  // status and body as a plain result.
  if (r->status >= 300) return Status::refused(r->status, serverSays(r->status, r->body));
  auto v = parseObject(r->body, true);
  if (!v) return Status(ErrorCode::parse, "the server's reply is not a JSON object");
  return std::move(*v);
}

// Puts an id into a route's pattern. A non-empty written is inserted unchanged and wins over id;
// escaping it again would turn its "%2F" into "%252F".
std::string routePath(std::string_view pattern, std::string_view id, std::string_view written) {
  auto brace = pattern.find("{id}");
  if (brace == std::string_view::npos) return std::string(pattern);
  if (!written.empty()) {
    return std::string(pattern.substr(0, brace)) + std::string(written) + std::string(pattern.substr(brace + 4));
  }
  // Only the unreserved characters go as they are, as the app escapes them;
  // "/" escaped keeps the id one segment.
  static const char* hex = "0123456789ABCDEF";
  std::string segment;
  for (char ch : id) {
    // Unsigned, because a negative char would index outside the hex table. The byte 0x2F, "/",
    // gives 2 and F, so the id "a/b" becomes "a%2Fb".
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-._~").find(ch) != std::string_view::npos) {
      segment += ch;
    } else {
      segment += '%';
      segment += hex[c >> 4];
      segment += hex[c & 15];
    }
  }
  return std::string(pattern.substr(0, brace)) + segment + std::string(pattern.substr(brace + 4));
}

// The cached parameter is meant for this program and is not sent on, whatever its value:
// "?limit=5&cached=0" goes out as "?limit=5". Without it the query is passed on byte for byte, and
// only with it is the query encoded anew.
std::string forwardedTarget(const ServerRequest& req, std::string_view path) {
  std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  std::size_t mark = target.find('?');
  std::string_view rawQuery = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  std::string out(path);
  bool hasCached = false;
  for (const auto& [k, v] : req.query) hasCached = hasCached || k == "cached";
  if (!hasCached) {
    if (!rawQuery.empty()) out += "?" + std::string(rawQuery);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& kv : req.query) {
    if (kv.first != "cached") rest.push_back(kv);
  }
  if (!rest.empty()) out += "?" + formEncode(std::move(rest));
  return out;
}

void serveCached(ServerResponse& res, const ServerRequest& req, CachedBody cached, std::string_view state) {
  res.headers.emplace_back("ETag", cached.tag);
  res.headers.emplace_back("X-Ombrel-Cache", std::string(state));
  // The client already holds this body, so the answer is a 304 with the headers alone.
  if (req.header("If-None-Match") == cached.tag) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.status = 200;
  res.contentType = "application/json";
  res.body = std::move(cached.body);
}

void proxy(Hub& h, const ServerRequest& req, const std::string& p, ServerResponse& res) {
  std::string key = ChatCache::keyOf(req);
  // An empty key means the request has no place in the saved chats. For one that has, cached=1 is
  // answered from there or with a 404, and the server is not called.
  if (!key.empty() && req.param("cached") == "1") {
    if (auto saved = h.chats.get(key)) {
      serveCached(res, req, std::move(*saved), "saved");
    } else {
      writeOut(res, 404, Json{{"error", "not_cached"}});
    }
    return;
  }

  std::string target = forwardedTarget(req, p);
  bool post = req.method == "POST";
  ClientBody body;
  if (post) {
    body = clientBody(req);
    if (body.bad) {
      writeOut(res, 400, Json{{"error", "invalid_json"}});
      return;
    }
  }

  Result<RawReply> r = !post           ? apiRaw("GET", target, std::nullopt)
                       : p == "/david" ? createTeam(body.value)
                                       : apiRaw("POST", target, body.value);
  // Checked before the offline case, so someone who is signed out gets a 401 and not a saved chat.
  if (r.status().code() == ErrorCode::signedOut) {
    writeOut(res, 401, Json{{"error", "not_signed_in"}, {"message", r.status().message()}});
    return;
  }
  // Only a call that brought no reply falls back to the saved copy; a 500 from the server is
  // passed on as it is.
  if (!r.ok()) {
    if (!key.empty()) {
      if (auto saved = h.chats.get(key)) {
        serveCached(res, req, std::move(*saved), "offline");
        return;
      }
    }
    writeOut(res, 502, Json{{"error", "offline"}, {"message", r.status().message()}});
    return;
  }

  // The acknowledgement check only asks; the app has nothing new to show.
  if (r->status < 300 && post && p != "/ack") {
    forgetLeft(h, p, body.value, r->body);
    wrote(h, p, body.value);
  }
  if (!key.empty() && r->status == 200) {
    // put has to read the body before the next line moves it away.
    std::string tag = h.chats.put(key, r->body);
    serveCached(res, req, CachedBody{std::move(r->body), std::move(tag)}, "fresh");
    return;
  }
  // The server now denies the chat or no longer knows it, so the copy goes, or a later offline
  // request would still show it. Other failures leave it in place.
  if (!key.empty() && (r->status == 403 || r->status == 404)) h.chats.drop(key);
  answerRaw(res, *r);
}

}  // namespace crew
