#include "forwarding.h"

#include "jsonlines.h"
#include "loose.h"
#include "net.h"
#include "statedir.h"
#include "test_util.h"

#include <csignal>
#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// A real hub process in front of the local team server, signed in.
class Forwarding : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    accessToken_ = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
    hub_ = startHub({"hub", "--keep"});
    waitHubJson(hub_->pid());
  }

  HttpResponse send(const std::string& method, const std::string& target, std::optional<std::string> body = {},
                    Headers headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = std::move(headers);
    req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.body = std::move(body);
    req.timeout = 40;
    req.reuse = false;
    return net().send(req);
  }

  // What the team server got for the path (under the REST prefix).
  std::vector<Json> got(const std::string& p) { return requests("/api/david/v1" + p); }
  // Everything it got under the prefix (the hub's event stream aside).
  std::vector<Json> forwarded() {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (stringOrEmpty(r["path"]).starts_with("/api/david/v1/")) out.push_back(r);
    }
    return out;
  }
  std::vector<Json> activity() { return parseLines(readText(file("activity.jsonl"))); }
  std::int64_t version() { return call("GET", "/changes?since=-1").json["version"].get<std::int64_t>(); }
  void stopServer() {
    server_->signal(SIGTERM);
    ASSERT_TRUE(server_->wait(10).has_value());
  }

  std::unique_ptr<Child> hub_;
  std::string accessToken_;
};

TEST_F(Forwarding, EveryRouteReachesTheServerWithTheTokenAndPassesTheReplyThrough) {
  struct Case {
    std::string method, route, serverPath;
  };
  const std::vector<Case> cases = {
      {"GET", "/parts", "/parts"},
      {"GET", "/environment", "/environment"},
      {"GET", "/brief", "/brief"},
      {"POST", "/brief", "/brief"},
      {"POST", "/send", "/send"},
      {"POST", "/reply", "/reply"},
      {"POST", "/seen", "/seen"},
      {"POST", "/notes", "/notes"},
      {"POST", "/notes/forget", "/notes/forget"},
      {"POST", "/files", "/files"},
      {"POST", "/manage", "/manage"},
      {"POST", "/david", "/manage"},
      {"GET", "/threads", "/threads"},
      {"GET", "/thread/t1", "/thread/t1"},
      {"POST", "/ack", "/ack"},
  };
  // Numbers the server sends, and the client, pass exactly as written.
  const std::string serverBody = R"({"big":12345678901234567890,"price":1.10,"x":[1e400]})";
  const std::string clientBody = R"({"n":98765432109876543210,"f":0.1000,"text":"hi"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    control("DELETE", "/_control/requests");
    control("DELETE", "/_control/replies");
    // 418 keeps the cache out of it; the thread routes' 200 is checked
    // with the cache below.
    control("POST", "/_control/replies",
            Json{{"method", c.method},
                 {"path", "/api/david/v1" + c.serverPath},
                 {"status", 418},
                 {"body", serverBody},
                 {"headers", {{"Content-Type", "text/plain"}, {"X-Extra", "no"}}}});
    HttpResponse r = c.method == "POST" ? send("POST", c.route, clientBody) : send("GET", c.route);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, serverBody);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Extra"), "");
    // The server's own answer, as hooks asking through the hub tell it from
    // the hub's.
    EXPECT_EQ(r.header("X-Kelvra-From-Server"), "1");
    auto seen = got(c.serverPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], c.method);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + accessToken_);
    if (c.method == "POST") {
      auto sent = parseJSON(seen[0]["body"].get<std::string>(), true);
      ASSERT_TRUE(sent);
      if (c.route == "/david") {
        EXPECT_EQ(toJSON(*sent), R"({"action":"create","name":null})");
      } else {
        EXPECT_EQ(toJSON(*sent), R"({"f":0.1000,"n":98765432109876543210,"text":"hi"})");
      }
    }
  }
}

TEST_F(Forwarding, QueriesAndPaths) {
  struct Case {
    std::string target;  // to the hub
    std::string sent;    // what the team server is asked, below the prefix
  };
  const std::vector<Case> cases = {
      // "cached" only counts on the thread routes; elsewhere it is dropped and
      // the rest written again in order.
      {"/parts?cached=1", "/parts"},
      {"/parts?team=b%20c&cached=1&a=1", "/parts?a=1&team=b+c"},
      {"/environment?team=x&a=%2F", "/environment?team=x&a=%2F"},
      // Another parameter takes the thread list out of the cache: forwarded
      // with its query.
      {"/threads?team=t1", "/threads?team=t1"},
      {"/threads?team=t1&cached=1", "/threads?team=t1"},
      // An id that holds an escaped "/" is one segment.
      {"/thread/a%2Fb", "/thread/a%2Fb"},
      {"/thread/a+b", "/thread/a+b"},
      // However the client escapes a route's name, the route's own goes on;
      // the id goes as the client wrote it.
      {"/%74hreads?team=t1", "/threads?team=t1"},
      {"/pa%72ts?team=b%20c", "/parts?team=b%20c"},
      {"/%65nvironment", "/environment"},
      {"/thread/%74%31", "/thread/%74%31"},
      {"/%74hread/a%2fb", "/thread/a%2fb"},
      {"/thread/x%3Fcached%3D1%23y", "/thread/x%3Fcached%3D1%23y"},
      {"/thread/a%20b%3F%25", "/thread/a%20b%3F%25"},
      {"/thread/%E2%9C%93:@", "/thread/%E2%9C%93:@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    control("DELETE", "/_control/requests");
    HttpResponse r = send("GET", c.target);
    ASSERT_TRUE(r.ok());
    auto all = forwarded();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["target"], "/api/david/v1" + c.sent);
  }
  EXPECT_FALSE(exists(file("chat-cache/threads.json.gz")));

  // Paths that would name another one are no ids.
  control("DELETE", "/_control/requests");
  for (const std::string bad : {"/thread/..", "/thread/%2E%2E", "/thread/.", "/thread/"}) {
    EXPECT_EQ(send("GET", bad).status, 404) << bad;
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(Forwarding, Bodies) {
  // No body goes on as null; a list or broken JSON is refused unsent.
  reply("POST", "/api/david/v1/seen", 200, Json{{"ok", true}});
  EXPECT_EQ(send("POST", "/seen", std::string()).status, 200);
  auto seen = got("/seen");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], "null");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  for (const std::string bad : {"[1,2]", "{", "\"text\"", "3"}) {
    HttpResponse r = send("POST", "/seen", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"invalid_json\"}\n");
  }
  EXPECT_EQ(got("/seen").size(), 1u);
}

TEST_F(Forwarding, OwnMessagesGoIntoTheActivityRecord) {
  reply("POST", "/api/david/v1/send", 200, Json{{"thread", "t9"}});
  reply("POST", "/api/david/v1/reply", 200, Json{{"seq", 4}});
  std::int64_t before = version();
  EXPECT_EQ(send("POST", "/send", R"({"to":["ann","bob",3],"text":"  Ship it\nand the rest"})").status, 200);
  EXPECT_EQ(send("POST", "/reply", R"({"thread":"t9","text":")" + std::string(200, 'x') + "\"}").status, 200);
  EXPECT_GT(version(), before);
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "you");
  EXPECT_EQ(lines[0]["text"], "You wrote to ann, bob, 3: Ship it");
  EXPECT_FALSE(lines[0].contains("thread"));
  EXPECT_EQ(lines[1]["text"], "You replied: " + std::string(139, 'x') + "…");
  EXPECT_EQ(lines[1]["thread"], "t9");

  // A refused write records nothing and changes no version.
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/send", 422, Json{{"detail", "no"}});
  before = version();
  EXPECT_EQ(send("POST", "/send", R"({"to":["ann"],"text":"x"})").status, 422);
  EXPECT_EQ(activity().size(), 2u);
  EXPECT_EQ(version(), before);

  // A hook's check of which notices are current writes nothing either.
  EXPECT_EQ(send("POST", "/ack", R"({"ids":["a"],"delivered":false})").status, 200);
  EXPECT_EQ(activity().size(), 2u);
  EXPECT_EQ(version(), before);
}

// A route name the client escaped is that route, with everything that
// follows from it: the server is asked for the route's own path, and the
// user's messages are recorded and teams created as for the plain name.
TEST_F(Forwarding, EscapedRouteNamesAreTheRoutes) {
  reply("POST", "/api/david/v1/send", 200, Json{{"thread", "t9"}});
  reply("POST", "/api/david/v1/reply", 200, Json{{"seq", 4}});
  reply("POST", "/api/david/v1/manage", 201, Json{{"team", "new"}});
  struct Case {
    std::string target, body, serverPath, sent, activity;
  };
  const std::vector<Case> cases = {
      {"/%73end", R"({"to":["ann"],"text":"hi"})", "/send", "", "You wrote to ann: hi"},
      {"/%73%65%6e%64", R"({"to":["bob"],"text":"all of it"})", "/send", "", "You wrote to bob: all of it"},
      {"/r%65ply", R"({"thread":"t9","text":"ok"})", "/reply", "", "You replied: ok"},
      {"/d%61vid", R"({"name":"Crew"})", "/manage", R"({"action":"create","name":"Crew"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    control("DELETE", "/_control/requests");
    std::size_t lines = activity().size();
    std::int64_t before = version();
    HttpResponse r = send("POST", c.target, c.body);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_LT(r.status, 300);
    auto all = forwarded();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["target"], "/api/david/v1" + c.serverPath);
    EXPECT_EQ(parseJSON(stringOrEmpty(all[0]["body"])), parseJSON(c.sent.empty() ? c.body : c.sent));
    EXPECT_GT(version(), before);
    auto now = activity();
    if (c.activity.empty()) {
      EXPECT_EQ(now.size(), lines);
    } else {
      ASSERT_EQ(now.size(), lines + 1);
      EXPECT_EQ(now.back()["kind"], "you");
      EXPECT_EQ(now.back()["text"], c.activity);
    }
  }
}

TEST_F(Forwarding, CreatingATeam) {
  // No emails when the list is empty; a server that does not know the
  // action gets the client's body on its older route.
  reply("POST", "/api/david/v1/manage", 404, Json{{"detail", "Not Found"}});
  reply("POST", "/api/david/v1/david", 201, Json{{"team", "new"}});
  const std::string body = R"({"name":"Crew","emails":[],"extra":1.50})";
  HttpResponse r = send("POST", "/david", body);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(parseJSON(r.body).value(), (Json{{"team", "new"}}));
  auto manage = got("/manage");
  ASSERT_EQ(manage.size(), 1u);
  EXPECT_EQ(manage[0]["body"], R"({"action":"create","name":"Crew"})");
  auto older = got("/david");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0]["body"], R"({"emails":[],"extra":1.50,"name":"Crew"})");

  // Emails go along; any other 404 is the answer.
  control("DELETE", "/_control/requests");
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/manage", 404, Json{{"detail", "No such team"}});
  r = send("POST", "/david", R"({"name":"Crew","emails":["a@x"]})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(got("/manage")[0]["body"], R"({"action":"create","emails":["a@x"],"name":"Crew"})");
  EXPECT_TRUE(got("/david").empty());
}

TEST_F(Forwarding, ARefusedTokenIsRefreshedOnceThenTheRefusalPassesThrough) {
  reply("GET", "/api/david/v1/parts", 401, Json{{"detail", "expired"}}, 2);
  HttpResponse r = send("GET", "/parts");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"expired"})");
  EXPECT_EQ(got("/parts").size(), 2u);
  EXPECT_EQ(requests("/oauth/token").size(), 1u);
  // The refreshed token went with the second try.
  auto parts = got("/parts");
  EXPECT_NE(parts[1]["headers"]["authorization"], parts[0]["headers"]["authorization"]);

  // One refusal: the retry's answer counts.
  reply("GET", "/api/david/v1/environment", 401, Json{{"detail", "expired"}}, 1);
  reply("GET", "/api/david/v1/environment", 200, Json{{"ok", 1}});
  EXPECT_EQ(send("GET", "/environment").status, 200);
}

TEST_F(Forwarding, NotSignedInAndOffline) {
  fs::remove(file("auth.json"));
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/threads"}, {"GET", "/thread/t1"}, {"POST", "/send"}, {"POST", "/david"}}) {
    HttpResponse r = send(method, route, method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(r.status, 401) << route;
    EXPECT_EQ(r.body, "{\"error\":\"not_signed_in\",\"message\":\"Sign in to Kelvra David first.\"}\n");
    EXPECT_EQ(r.header("X-Kelvra-From-Server"), "") << route;
  }
  EXPECT_TRUE(got("/threads").empty());

  signInDirect();
  stopServer();
  HttpResponse r = send("GET", "/parts");
  EXPECT_EQ(r.status, 502);
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["error"], "offline");
  EXPECT_EQ(r.header("X-Kelvra-From-Server"), "");
  EXPECT_FALSE(stringOrEmpty((*v)["message"]).empty());
  // No saved copy: the thread routes are offline too.
  EXPECT_EQ(send("GET", "/thread/t1").status, 502);
}

// The thread routes through the chat cache, checked with the system's own
// zcat and sha256sum.
class ForwardingCache : public Forwarding {
 protected:
  std::string zcat(const std::string& name) {
    return run({"/bin/sh", "-c", "zcat \"$0\"", file("chat-cache/" + name)}, childEnv()).out;
  }
  std::string tagOf(const std::string& body) {
    writeText(dir_->path() + "/body", body);
    std::string sum = run({"/bin/sh", "-c", "sha256sum \"$0\"", dir_->path() + "/body"}, childEnv()).out;
    return "\"" + sum.substr(0, 16) + "\"";
  }
  void serve(const std::string& method, const std::string& p, int status, const std::string& body) {
    control("POST", "/_control/replies",
            Json{{"method", method},
                 {"path", "/api/david/v1" + p},
                 {"status", status},
                 {"body", body},
                 {"headers", {{"Content-Type", "application/json"}}}});
  }
  const std::string list_ = R"({"me":"local","david":[{"id":"t1","label":"One","threads":[{"id":"a","n":1.50}]},)"
                            R"({"id":"t2","label":"Two","threads":[{"id":"b"}]}],"unseen":0})";
};

TEST_F(ForwardingCache, FreshThenNotModifiedThenSaved) {
  EXPECT_EQ(send("GET", "/threads?cached=1").body, "{\"error\":\"not_cached\"}\n");
  EXPECT_TRUE(got("/threads").empty());

  serve("GET", "/threads", 200, list_);
  HttpResponse r = send("GET", "/threads");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, list_);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Ombrel-Cache"), "fresh");
  std::string tag = tagOf(list_);
  EXPECT_EQ(r.header("ETag"), tag);
  EXPECT_EQ(zcat("threads.json.gz"), list_);

  // The client holds it: the server is still asked, the body not sent.
  r = send("GET", "/threads", std::nullopt, {{"If-None-Match", tag}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("X-Ombrel-Cache"), "fresh");
  EXPECT_EQ(got("/threads").size(), 2u);

  // The saved copy, without the server.
  r = send("GET", "/threads?cached=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, list_);
  EXPECT_EQ(r.header("X-Ombrel-Cache"), "saved");
  EXPECT_EQ(send("GET", "/threads?cached=1", std::nullopt, {{"If-None-Match", tag}}).status, 304);
  EXPECT_EQ(got("/threads").size(), 2u);
}

TEST_F(ForwardingCache, RefusalsDropTheCopyAndLeavingDropsTheTeam) {
  serve("GET", "/threads", 200, list_);
  serve("GET", "/thread/a", 200, R"({"thread":{"id":"a"},"messages":[]})");
  serve("GET", "/thread/b", 200, R"({"thread":{"id":"b"},"messages":[]})");
  for (const std::string t : {"/threads", "/thread/a", "/thread/b"}) ASSERT_EQ(send("GET", t).status, 200);
  ASSERT_TRUE(exists(file("chat-cache/t-a.json.gz")));

  // A 404 passes through and the copy goes.
  control("DELETE", "/_control/replies");
  serve("GET", "/thread/a", 404, R"({"detail":"Not Found"})");
  HttpResponse r = send("GET", "/thread/a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(r.header("ETag"), "");
  EXPECT_FALSE(exists(file("chat-cache/t-a.json.gz")));
  EXPECT_EQ(send("GET", "/thread/a?cached=1").status, 404);

  // The server names the team that was left: that one goes, with its
  // threads, not the one the client named.
  serve("POST", "/manage", 200, R"({"left":"t2"})");
  EXPECT_EQ(send("POST", "/manage", R"({"action":"leave","team":"t1"})").status, 200);
  auto saved = parseJSON(zcat("threads.json.gz"), true);
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["david"].size(), 1u);
  EXPECT_EQ((*saved)["david"][0]["id"], "t1");
  // Numbers of the saved list are written again as they were.
  EXPECT_NE(zcat("threads.json.gz").find("\"n\":1.50"), std::string::npos);
  EXPECT_FALSE(exists(file("chat-cache/t-b.json.gz")));
}

TEST_F(ForwardingCache, OfflineCopyWhenTheServerCannotBeReached) {
  const std::string thread = R"({"thread":{"id":"a"},"messages":[{"seq":1}]})";
  serve("GET", "/thread/a", 200, thread);
  ASSERT_EQ(send("GET", "/thread/a").status, 200);

  // A reply over the size limit is no reply: nothing is saved, and the copy
  // there is answers for it.
  control("DELETE", "/_control/replies");
  serve("GET", "/thread/a", 200, "[\"" + std::string(9 << 20, 'x') + "\"]");
  HttpResponse r = send("GET", "/thread/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, thread);
  EXPECT_EQ(r.header("X-Ombrel-Cache"), "offline");
  EXPECT_EQ(zcat("t-a.json.gz"), thread);

  stopServer();
  r = send("GET", "/thread/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, thread);
  EXPECT_EQ(r.header("X-Ombrel-Cache"), "offline");
  EXPECT_EQ(r.header("ETag"), tagOf(thread));
  r = send("GET", "/thread/other");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parseJSON(r.body).value()["error"], "offline");
  // Routes without a copy are plainly offline.
  EXPECT_EQ(send("GET", "/parts").status, 502);
}

}  // namespace
}  // namespace crew
