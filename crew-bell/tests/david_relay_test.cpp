#include "david_relay.h"

#include "json.h"
#include "loose.h"
#include "statedir.h"
#include "test_util.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::vector<AnswerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.line);
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// What a client can read from an answer of the endpoint: one whole message
// per line, nothing for what is not a message.
TEST(AnswerMessages, OneCompactLinePerMessage) {
  const std::string sse = "text/event-stream";
  struct Case {
    const char* name;
    std::string contentType, body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a JSON line, as it came",
       "application/json",
       " {\"jsonrpc\":\"2.0\", \"id\":1,\"result\":{}}\n",
       {"{\"jsonrpc\":\"2.0\", \"id\":1,\"result\":{}}"}},
      {"JSON spread over lines, members and numbers kept",
       "application/json",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 5,\n  \"result\": {\"z\": 1.50, \"a\": [1, 2]}\r\n}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"z\":1.50,\"a\":[1,2]}}"}},
      {"a batch",
       "application/json",
       "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]",
       {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]"}},
      {"an error page", "text/html", "<html><body>502 Bad Gateway</body></html>", {}},
      {"an error page said to be JSON", "application/json", "<html>oops</html>", {}},
      {"a gateway's JSON that is no message", "application/json", "{\"detail\":\"Not Found\"}", {}},
      {"a JSON value that is no message", "application/json", "[1,2]", {}},
      {"white space", "application/json", " \r\n ", {}},
      {"two events in order",
       sse,
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
       "event: message\nid: 7\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
       {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"}},
      {"carriage returns, comments and a type in capitals",
       "Text/Event-Stream; charset=utf-8",
       ": keep-alive\r\n\r\nevent: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\r\n\r\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"}},
      {"empty data pieces skipped",
       sse,
       "data:\n\ndata:   \n\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\ndata:",
       {"{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}"}},
      {"one message spread over the data lines of an event",
       sse,
       "data: {\"jsonrpc\": \"2.0\",\ndata:  \"id\": 4,\ndata:  \"result\": {}}\n\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}"}},
      {"two messages in the data lines of one event",
       sse,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"a\"}\ndata: {\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}\n",
       {"{\"jsonrpc\":\"2.0\",\"method\":\"a\"}", "{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{}}"}},
      {"a piece that is no message among messages",
       sse,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n\ndata: half {\n\ndata: [DONE]\n\n",
       {"{\"jsonrpc\":\"2.0\",\"method\":\"a\"}"}},
      {"an event stream without its type",
       "application/json",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linesOf(answerMessages(c.contentType, c.body)), c.lines);
  }
}

// The local answers, byte for byte, with the id as it came.
TEST(OfflineAnswer, Texts) {
  struct Case {
    std::string id, method, answer;
  };
  const std::vector<Case> cases = {
      {"1", "ping", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"\"a\"", "initialize",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":true}},)"
       R"("serverInfo":{"name":"kelvra-teams","version":"2.6.0"},"instructions":"Kelvra David is not signed in on this )"
       R"(computer yet. Open Ombrel and sign in there, or call david_sign_in: it opens your person's browser to approve. )"
       R"(The David tools appear once they approve."}})"},
      {"2.50", "tools/list",
       R"({"jsonrpc":"2.0","id":2.50,"result":{"tools":[{"name":"david_sign_in","description":"Sign this computer in )"
       R"(to Kelvra David. Opens your person's browser to approve; the David tools appear once they do.",)"
       R"("inputSchema":{"type":"object","properties":{}}}]}})"},
      {"3", "tools/call",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Kelvra David is not signed in on this )"
       R"(computer. Call david_sign_in or ask your person to sign in in Ombrel, then try again."}],"isError":true}})"},
      {"4", "resources/list",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Not signed in to Kelvra David"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto id = parseOrdered(c.id, true);
    ASSERT_TRUE(id);
    EXPECT_EQ(toJSON(offlineAnswer(*id, c.method)), c.answer);
  }
}

// The relay as a process, between the reference MCP client and the local team
// server, behind which the reference MCP server answers the David tools.
class Relay : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    ASSERT_FALSE(std::string(NODE_BIN).empty()) << "node is needed for the reference MCP peers: run scripts/setup.sh";
    ASSERT_TRUE(exists(interop("node_modules/@modelcontextprotocol/sdk/package.json")))
        << "the reference MCP SDK is missing: run scripts/setup.sh";
  }
  void TearDown() override {
    driver_.reset();
    upstream_.reset();
    TeamServerTest::TearDown();
  }

  static std::string interop(const std::string& name) { return std::string(MCP_INTEROP_DIR) + "/" + name; }

  // Starts the reference server ("json" or "sse" answers) and puts it behind
  // the team server's listen path; its URL.
  std::string startUpstream(const std::string& mode = "json") {
    upstream_ = std::make_unique<Child>(std::vector<std::string>{NODE_BIN, interop("upstream.mjs"), mode}, childEnv());
    std::string first;
    // Node starts slowly on a loaded machine.
    EXPECT_TRUE(eventually(
        [&] {
          first = upstream_->out();
          return first.find('\n') != std::string::npos;
        },
        30))
        << "the reference server did not start: " << upstream_->out();
    first = first.substr(0, first.find('\n'));
    EXPECT_EQ(first.rfind("listening on ", 0), 0u) << first;
    std::string url = first.substr(13);
    control("POST", "/_control/mcp", Json{{"upstream", url}});
    upstreamUrl_ = url;
    return url;
  }
  Json upstreamStats() {
    HttpRequest req;
    req.url = upstreamUrl_.substr(0, upstreamUrl_.rfind('/')) + "/stats";
    req.reuse = false;
    return parseJSON(net().send(req).body).value_or(Json());
  }

  // A browser stand-in first on PATH: it follows the sign-in link (or, when
  // follow is false, only notes it).
  std::map<std::string, std::string> env(bool follow = true) {
    fs::create_directories(dir_->path() + "/bin");
    std::string script = "#!/bin/sh\necho \"$1\" >> '" + dir_->path() + "/opened'\n";
    if (follow) script += "exec curl -s -L -o /dev/null \"$1\"\n";
    writeText(dir_->path() + "/bin/xdg-open", script);
    fs::permissions(dir_->path() + "/bin/xdg-open", fs::perms(0755));
    auto e = childEnv();
    e["PATH"] = dir_->path() + "/bin:" + e["PATH"];
    return e;
  }

  // The relay run over the whole input at once: every line it wrote.
  std::vector<Json> relayLines(const std::vector<std::string>& input, std::map<std::string, std::string> e = {}) {
    if (e.empty()) e = env(false);
    std::string text;
    for (const auto& l : input) text += l + "\n";
    Ran r = run({programPath(), "david"}, e, text, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    for (const auto& l : splitLines(r.out)) {
      auto v = parseJSON(l, true);
      EXPECT_TRUE(v) << "not one JSON message: " << l;
      if (v) out.push_back(*v);
    }
    return out;
  }
  static Json byId(const std::vector<Json>& lines, const Json& id) {
    for (const auto& l : lines) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return Json();
  }

  // The reference client with `kelvra-teams david` as its server.
  class Driver {
   public:
    explicit Driver(const std::map<std::string, std::string>& env)
        : child_({NODE_BIN, interop("driver.mjs"), programPath(), "david"}, env, true) {}
    // Sends a step; its tag.
    std::string send(Json step) {
      std::string tag = "t" + std::to_string(++tags_);
      step["tag"] = tag;
      child_.input(toJSON(step) + "\n");
      return tag;
    }
    Json outcome(const std::string& tag, double seconds = 40) {
      Json found;
      bool came = eventually(
          [&] {
            read();
            for (const auto& o : outcomes_) {
              if (o["tag"] == tag) {
                found = o;
                return true;
              }
            }
            return false;
          },
          seconds);
      EXPECT_TRUE(came) << "no outcome for " << tag << "; printed: " << child_.out();
      return found;
    }
    Json step(const Json& s, double seconds = 40) { return outcome(send(s), seconds); }
    // The tags in the order their outcomes came.
    std::vector<std::string> order() {
      read();
      std::vector<std::string> out;
      for (const auto& o : outcomes_) out.push_back(stringOrEmpty(o["tag"]));
      return out;
    }
    std::vector<Json> messages() { return events("message"); }
    std::vector<Json> errors() { return events("error"); }
    bool notified(const std::string& method) {
      for (const auto& e : messages()) {
        if (e["message"].value("method", "") == method) return true;
      }
      return false;
    }
    long pid() const { return pid_; }
    Json connect(const std::string& name = "claude-code") {
      Json c = step(Json{{"op", "connect"}, {"name", name}});
      pid_ = integer(c["pid"]).value_or(0);
      return c;
    }

   private:
    std::vector<Json> events(const std::string& kind) {
      read();
      std::vector<Json> out;
      for (const auto& e : events_) {
        if (e["event"] == kind) out.push_back(e);
      }
      return out;
    }
    void read() {
      std::string text = child_.out();
      while (true) {
        std::size_t nl = text.find('\n', consumed_);
        if (nl == std::string::npos) break;
        auto v = parseJSON(std::string_view(text).substr(consumed_, nl - consumed_));
        consumed_ = nl + 1;
        if (!v || !v->is_object()) continue;  // the relay's or node's own remarks
        (v->contains("event") ? events_ : outcomes_).push_back(*v);
      }
    }
    Child child_;
    std::size_t consumed_ = 0;
    int tags_ = 0;
    long pid_ = 0;
    std::vector<Json> outcomes_, events_;
  };

  Driver& client(std::map<std::string, std::string> e = {}) {
    if (e.empty()) e = env(false);
    driver_ = std::make_unique<Driver>(e);
    return *driver_;
  }

  std::vector<std::string> mcpBodies() {
    std::vector<std::string> out;
    for (const auto& r : requests("/mcp")) out.push_back(stringOrEmpty(r["body"]));
    return out;
  }
  static Json call(const std::string& name, const Json& args = Json::object(), int timeoutMs = 20000) {
    return Json{{"op", "call"}, {"name", name}, {"arguments", args}, {"timeoutMs", timeoutMs}};
  }
  static std::string text(const Json& outcome) {
    const Json& content = member(member(outcome, "result"), "content");
    return content.is_array() && !content.empty() ? stringOrEmpty(member(content[0], "text")) : std::string();
  }

  std::unique_ptr<Child> upstream_;
  std::string upstreamUrl_;
  std::unique_ptr<Driver> driver_;
};

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"claude-code","version":"1"}}})";

std::string toolCall(const std::string& id, const std::string& name, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

// Signed out, every request gets its local answer and notifications get
// none; nothing goes to the team server.
TEST_F(Relay, SignedOutAnswersLocally) {
  startUpstream();
  auto lines = relayLines({kInit, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", toolCall("\"c\"", "david_inbox"),
                           R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":4,"method":"resources/list","params":{}})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})",
                           "not json", R"({"jsonrpc":"2.0","id":5,"method":7})", R"([{"jsonrpc":"2.0","id":6}])"});
  ASSERT_EQ(lines.size(), 5u);
  // Whatever version the client asked for.
  EXPECT_EQ(byId(lines, 1)["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(byId(lines, 2)["result"]["tools"].size(), 1u);
  EXPECT_EQ(byId(lines, 2)["result"]["tools"][0]["name"], "david_sign_in");
  EXPECT_EQ(byId(lines, "c")["result"]["isError"], true);
  EXPECT_EQ(byId(lines, 3)["result"], Json::object());
  EXPECT_EQ(byId(lines, 4)["error"]["code"], -32601);
  EXPECT_TRUE(requests("/mcp").empty());
}

// The whole sign-in from the chat: the link, the browser, a new server
// session opened by the relay itself, and the server's tools in place of the
// local one.
TEST_F(Relay, SignInFromTheChatBringsTheServersTools) {
  startUpstream();
  auto& c = client(env(true));
  Json hello = c.connect("claude-code");
  ASSERT_EQ(hello["ok"], true) << hello;
  EXPECT_EQ(hello["server"]["name"], "kelvra-teams");
  EXPECT_TRUE(stringOrEmpty(hello["instructions"]).starts_with("Kelvra David is not signed in on this computer yet."));
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"], Json::array({"david_sign_in"}));

  Json signIn = c.step(call("david_sign_in"));
  ASSERT_EQ(signIn["ok"], true) << signIn;
  EXPECT_EQ(signIn["result"]["isError"], false);
  EXPECT_TRUE(
      text(signIn).starts_with("Open this link to sign in to Kelvra David interrupts:\n" + base_ + "/oauth/authorize?"))
      << text(signIn);
  EXPECT_TRUE(
      text(signIn).ends_with("\nAsk your person to approve it in the browser. The David tools appear on their "
                             "own once they do; then call david_inbox."))
      << text(signIn);

  ASSERT_TRUE(eventually([&] { return c.notified("notifications/tools/list_changed"); }, 20));
  EXPECT_TRUE(exists(file("auth.json")));
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"],
            Json::array({"echo", "slow", "chatty", "david_send", "david_reply"}));
  Json echo = c.step(call("echo", Json{{"word", "hello"}}));
  EXPECT_EQ(text(echo), R"({"word":"hello"})") << echo;

  // The new session was opened with what the client said in `initialize`,
  // and its answer, id "relay-init", never reached the client.
  Json stats = upstreamStats();
  ASSERT_EQ(stats["sessions"], 1);
  EXPECT_EQ(stats["initializeParams"][0]["clientInfo"]["name"], "claude-code");
  EXPECT_EQ(stats["methods"]["notifications/initialized"], 1);
  for (const auto& m : c.messages()) EXPECT_NE(m["message"].value("id", Json()), "relay-init") << m;
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];
  for (const auto& body : mcpBodies()) EXPECT_EQ(body.find("david_sign_in"), std::string::npos) << body;
}

// A sign-in the browser brings back without a code leaves the relay signed
// out, and the log says why.
TEST_F(Relay, ASignInCancelledInTheBrowserIsLogged) {
  startUpstream();
  auto e = env(true);
  // The browser comes back with a state of its own.
  writeText(dir_->path() + "/bin/xdg-open",
            "#!/bin/sh\nurl=$(printf '%s' \"$1\" | sed 's/state=[^&]*/state=forged/')\n"
            "exec curl -s -L -o /dev/null \"$url\"\n");
  auto& c = client(e);
  ASSERT_EQ(c.connect()["ok"], true);
  Json signIn = c.step(call("david_sign_in"));
  EXPECT_TRUE(text(signIn).starts_with("Open this link to sign in to Kelvra David interrupts:\n")) << signIn;
  ASSERT_TRUE(eventually([&] {
    return readText(file("listener.log")).find("sign-in could not start: Sign-in did not finish: cancelled") !=
           std::string::npos;
  })) << readText(file("listener.log"));
  EXPECT_FALSE(exists(file("auth.json")));
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"], Json::array({"david_sign_in"}));
  EXPECT_FALSE(c.notified("notifications/tools/list_changed"));
}

// A second david_sign_in while the first waits for the browser, signed in or
// not, is answered here and never sent to the server; a sign-in that cannot
// begin says so, at once when it fails and after 10 s when it hangs.
TEST_F(Relay, SignInToolAnswers) {
  startUpstream();
  const std::string open = "The sign-in is already open in your person's browser. Ask them to approve it.";
  const std::string cannot = "The sign-in could not start. Ask your person to sign in in Ombrel.";
  signInDirect();
  auto lines = relayLines({kInit, toolCall("2", "david_sign_in"), toolCall("3", "david_sign_in")});
  std::vector<std::string> texts = {stringOrEmpty(byId(lines, 2)["result"]["content"][0]["text"]),
                                    stringOrEmpty(byId(lines, 3)["result"]["content"][0]["text"])};
  std::sort(texts.begin(), texts.end());
  EXPECT_TRUE(texts[0].starts_with("Open this link to sign in to Kelvra David interrupts:\n")) << texts[0];
  EXPECT_EQ(texts[1], open);
  for (const auto& body : mcpBodies()) EXPECT_EQ(body.find("david_sign_in"), std::string::npos) << body;
  ASSERT_FALSE(mcpBodies().empty());

  struct Case {
    const char* name;
    int delayMs;
    double atLeast, atMost;
  };
  for (const Case& k : {Case{"refused discovery", 0, 0, 8}, Case{"hanging discovery", 15000, 9.5, 14.5}}) {
    SCOPED_TRACE(k.name);
    control("DELETE", "/_control/replies");
    control("POST", "/_control/replies",
            Json{{"method", "GET"},
                 {"path", "/.well-known/oauth-authorization-server"},
                 {"status", 500},
                 {"body", "down"},
                 {"delay_ms", k.delayMs}});
    auto started = std::chrono::steady_clock::now();
    lines = relayLines({toolCall("9", "david_sign_in")});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(stringOrEmpty(byId(lines, 9)["result"]["content"][0]["text"]), cannot);
    EXPECT_GE(took, k.atLeast);
    EXPECT_LT(took, k.atMost);
  }
}

// Signed in, the server's tools and answers reach the client as they are, in
// both answer forms of the reference server.
class RelaySignedIn : public Relay, public ::testing::WithParamInterface<const char*> {};

TEST_P(RelaySignedIn, RelaysTheServersTools) {
  bool sse = std::string(GetParam()) == "sse";
  startUpstream(GetParam());
  signInDirect();
  auto& c = client();
  Json hello = c.connect();
  ASSERT_EQ(hello["ok"], true) << hello;
  EXPECT_EQ(hello["server"]["name"], "david-upstream");
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"],
            Json::array({"echo", "slow", "chatty", "david_send", "david_reply"}));
  Json args = {{"text", "a\nb \"quoted\" <tag> & é"}, {"n", 1.5}, {"list", Json::array({1, "two", nullptr})}};
  Json echo = c.step(call("echo", args));
  EXPECT_EQ(parseJSON(text(echo)).value_or(Json()), args) << echo;
  EXPECT_EQ(c.step(Json{{"op", "ping"}})["ok"], true);

  // An event-stream answer carries the tool's log line first, then its
  // answer; a JSON answer only the answer.
  std::size_t before = c.messages().size();
  Json chatty = c.step(call("chatty"));
  EXPECT_EQ(chatty["ok"], true) << chatty;
  auto after = c.messages();
  ASSERT_EQ(after.size() - before, sse ? 2u : 1u);
  if (sse) {
    EXPECT_EQ(after[before]["message"]["method"], "notifications/message");
  }
  EXPECT_TRUE(after.back()["message"].contains("result"));
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];

  // Every request after `initialize` carries the session the server named,
  // with the token and the accepted forms.
  auto sent = requests("/mcp");
  ASSERT_GE(sent.size(), 5u);
  EXPECT_FALSE(sent[0]["headers"].contains("mcp-session-id"));
  std::string session = stringOrEmpty(sent[1]["headers"]["mcp-session-id"]);
  EXPECT_FALSE(session.empty());
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["headers"]["mcp-session-id"], session) << i;
  EXPECT_EQ(upstreamStats()["sessions"], 1);
  std::string token = stringOrEmpty(readJSON("auth.json").value_or(Json())["access_token"]);
  for (const auto& r : sent) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(r["headers"]["accept"], "application/json, text/event-stream");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["user-agent"], "kelvra-crew-bell/2.6.0");
  }
}
INSTANTIATE_TEST_SUITE_P(AnswerForms, RelaySignedIn, ::testing::Values("json", "sse"));

// The client's `initialize` goes in the session the relay knows, as every
// message does. The reference server refuses a second `initialize` in its
// session: the client's then opens a new session, sent again without the old
// id, and the messages after it go in the new one.
TEST_F(Relay, InitializeGoesInTheKnownSession) {
  startUpstream();
  signInDirect();
  std::string again = kInit;
  again.replace(again.find(R"("id":1)"), 6, R"("id":3)");
  // Each `initialize` is done before the next line is read: the requests
  // come in this order.
  auto lines = relayLines({kInit, again, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(byId(lines, 1)["result"]["serverInfo"]["name"], "david-upstream");
  EXPECT_EQ(byId(lines, 3)["result"]["serverInfo"]["name"], "david-upstream");
  EXPECT_TRUE(byId(lines, 4).contains("result")) << byId(lines, 4);
  EXPECT_EQ(upstreamStats()["sessions"], 2);
  auto sent = requests("/mcp");
  ASSERT_EQ(sent.size(), 4u);
  auto session = [&](std::size_t i) { return stringOrEmpty(member(sent[i]["headers"], "mcp-session-id")); };
  // No session yet; the client's second `initialize` in the session the
  // first opened, refused; once more without; then the new session.
  EXPECT_EQ(session(0), "");
  EXPECT_EQ(sent[1]["body"], again);
  EXPECT_NE(session(1), "");
  EXPECT_EQ(sent[2]["body"], again);
  EXPECT_EQ(session(2), "");
  EXPECT_NE(session(3), "");
  EXPECT_NE(session(3), session(1));
}

// A server that takes a second `initialize` in its session answers it there,
// once.
TEST_F(Relay, InitializeTheServerTakesInItsSession) {
  signInDirect();
  const Json answer = {{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"result", {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "scripted"}}}}}};
  reply("POST", "/mcp", 200, answer, -1, Json{{"Mcp-Session-Id", "session-7"}});
  auto lines = relayLines({kInit, kInit});
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l["result"]["serverInfo"]["name"], "scripted");
  auto sent = requests("/mcp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0]["headers"].contains("mcp-session-id"));
  EXPECT_EQ(sent[1]["headers"]["mcp-session-id"], "session-7");
}

// A token the server refuses is refreshed once and the message sent again;
// refused again, the computer counts as signed out and the local answers
// apply.
TEST_F(Relay, RefusedTokens) {
  startUpstream();
  struct Case {
    int refusals;
    const char* answeredBy;
  };
  for (const Case& k : {Case{1, "david-upstream"}, Case{2, "kelvra-teams"}}) {
    SCOPED_TRACE(k.refusals);
    control("DELETE", "/_control/replies");
    control("DELETE", "/_control/requests");
    signInDirect();
    std::string old = stringOrEmpty(readJSON("auth.json").value_or(Json())["access_token"]);
    reply("POST", "/mcp", 401, Json{{"detail", "Not authenticated"}}, k.refusals);
    auto lines = relayLines({kInit});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"]["serverInfo"]["name"], k.answeredBy) << lines[0];
    EXPECT_EQ(requests("/oauth/token").size(), 1u);
    std::string renewed = stringOrEmpty(readJSON("auth.json").value_or(Json())["access_token"]);
    EXPECT_NE(renewed, old);
    auto sent = requests("/mcp");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + old);
    EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer " + renewed);
  }
}

// A server that cannot be reached gets each request its error, and
// notifications nothing.
TEST_F(Relay, UnreachableServer) {
  signInDirect();
  server_.reset();
  auto lines = relayLines({kInit, R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
  ASSERT_EQ(lines.size(), 2u);
  for (const Json& id : {Json(1), Json("p")}) {
    Json error = byId(lines, id)["error"];
    EXPECT_EQ(error["code"], -32000) << id;
    std::string message = stringOrEmpty(error["message"]);
    EXPECT_TRUE(message.starts_with("Kelvra David is unreachable: ")) << message;
    EXPECT_TRUE(message.ends_with(". Try again in a moment.")) << message;
    EXPECT_GT(message.size(), std::string("Kelvra David is unreachable: . Try again in a moment.").size());
  }
}

// Tool calls run side by side: a slow one holds neither a ping nor another
// call.
TEST_F(Relay, SlowCallHoldsNothingBack) {
  startUpstream("sse");
  signInDirect();
  auto& c = client();
  ASSERT_EQ(c.connect()["ok"], true);
  std::string slow = c.send(call("slow", Json{{"ms", 4000}}));
  std::string ping = c.send(Json{{"op", "ping"}});
  std::string echo = c.send(call("echo", Json{{"n", 1}}));
  EXPECT_EQ(c.outcome(slow)["ok"], true);
  auto order = c.order();
  auto at = [&](const std::string& tag) { return std::find(order.begin(), order.end(), tag) - order.begin(); };
  EXPECT_LT(at(ping), at(slow));
  EXPECT_LT(at(echo), at(slow));
}

// A burst of notifications all reach the server, with no more threads than
// the relay's pool, and the relay goes on answering.
TEST_F(Relay, BurstOfNotifications) {
  startUpstream();
  signInDirect();
  auto& c = client();
  ASSERT_EQ(c.connect()["ok"], true);
  ASSERT_GT(c.pid(), 0);
  std::atomic<bool> done{false};
  long most = 0;
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, procStatusKiB(c.pid(), "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Json burst = c.step(Json{{"op", "burst"}, {"count", 10000}, {"method", "notifications/burst"}}, 60);
  bool all = eventually([&] { return upstreamStats()["methods"]["notifications/burst"] == 10000; }, 100);
  done = true;
  sampler.join();
  EXPECT_EQ(burst["ok"], true) << burst;
  EXPECT_TRUE(all) << upstreamStats();
  EXPECT_EQ(c.step(Json{{"op", "ping"}})["ok"], true);
  // The reader, the pool of 32 and the odd short-lived helper.
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 36);
  EXPECT_EQ(c.messages().size(), 1u);  // the ping's answer
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];
}

// A question the AI sends with david_send or david_reply is remembered for
// the Claude chat whose record has a session id, so that its answer comes
// back there.
TEST_F(Relay, QuestionRecordedForTheClaudeChat) {
  startUpstream();
  signInDirect();
  long chat = ::getpid();
  auto e = env(false);
  e["KELVRA_DAVID_SESSION"] = std::to_string(chat);
  struct Case {
    const char* name;
    std::string session;  // of the chat's record; none without
    std::string tool;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"a send from a chat with a session", "sess-1", "david_send", true},
      {"a reply", "sess-2", "david_reply", true},
      {"a chat without a session id", "", "david_send", false},
      {"another tool", "sess-3", "echo", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(file("work-answers.json").c_str());
    putChat(chat, now(), "/work/projects/harbour", k.session);
    std::string args = R"({"thread":"th-)" + k.session +
                       R"(","summary":"Which port does staging use?","context":"Deploy script")" +
                       R"(,"blocking":"the release"})";
    auto lines = relayLines({kInit, toolCall("2", k.tool, args)}, e);
    ASSERT_TRUE(byId(lines, 2).contains("result")) << byId(lines, 2);
    Json requestsSaved = member(readJSON("work-answers.json").value_or(Json()), "requests");
    if (!k.remembered) {
      EXPECT_TRUE(requestsSaved.empty()) << requestsSaved;
      continue;
    }
    Json q = member(requestsSaved, "th-" + k.session + ":3");
    EXPECT_EQ(q["provider"], "claude");
    EXPECT_EQ(q["session"], k.session);
    EXPECT_EQ(q["name"], "harbour");
    EXPECT_EQ(q["question"], "Which port does staging use?");
    EXPECT_EQ(q["context"], "Deploy script");
    EXPECT_EQ(q["blocking"], "the release");
  }
}

// The plug-in's copy of the relay in Cursor, where Cursor has its own
// connection, gives idle answers; without that connection it relays.
TEST_F(Relay, CursorPluginCopy) {
  startUpstream();
  signInDirect();
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"Cursor","version":"1.7"}}})";
  struct Case {
    const char* name;
    std::string mcpJson;  // ~/.cursor/mcp.json; none when empty
    const char* answeredBy;
    std::size_t tools;
  };
  const std::vector<Case> cases = {
      {"Cursor has its own connection", R"({"mcpServers":{"kelvra-david":{"command":"x","args":["david"]}}})",
       "kelvra-crew-bell", 0},
      {"Cursor without it", R"({"mcpServers":{"other":{}}})", "david-upstream", 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_directories(userHome() + "/.cursor");
    writeText(userHome() + "/.cursor/mcp.json", k.mcpJson);
    auto e = env(false);
    e["KELVRA_DAVID_PLUGIN"] = "1";
    auto lines = relayLines({init, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"}, e);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(byId(lines, 1)["result"]["serverInfo"]["name"], k.answeredBy);
    EXPECT_EQ(byId(lines, 2)["result"]["tools"].size(), k.tools);
  }
}

// What the endpoint answers that a client could not read, or could not tie
// to its request, reaches the client as one readable answer to it.
TEST_F(Relay, UnreadableAnswersBecomeAnswers) {
  signInDirect();
  const std::string call = toolCall("5", "echo");
  const std::string sse = "text/event-stream";
  struct Case {
    const char* name;
    int status;
    std::string contentType, body;
    int times;  // uses of the scripted answer; -1 for all
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a proxy's error page",
       502,
       "text/html",
       "<html><h1>502 Bad Gateway</h1></html>",
       1,
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Kelvra David is unreachable: HTTP 502. Try )"
        R"(again in a moment."}})"}},
      {"JSON spread over lines",
       200,
       "application/json",
       "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 5,\n  \"result\": {\"n\": 1.50}\n}\n",
       1,
       {R"({"jsonrpc":"2.0","id":5,"result":{"n":1.50}})"}},
      {"an empty data piece",
       200,
       sse,
       "event: message\ndata:\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n",
       1,
       {R"({"jsonrpc":"2.0","id":5,"result":{}})"}},
      {"no answer to the request",
       200,
       sse,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n",
       1,
       {R"({"jsonrpc":"2.0","method":"notifications/message"})",
        R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"Kelvra David is unreachable: HTTP 200. Try )"
        R"(again in a moment."}})"}},
      {"an error answer of its own passes as it is",
       500,
       "application/json",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})",
       1,
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"boom"}})"}},
      {"a session the server never knows",
       404,
       "application/json",
       R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
       -1,
       {R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":5})"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    control("DELETE", "/_control/replies");
    Json r = {{"method", "POST"},
              {"path", "/mcp"},
              {"status", k.status},
              {"body", k.body},
              {"headers", {{"Content-Type", k.contentType}}}};
    if (k.times > 0) r["times"] = k.times;
    control("POST", "/_control/replies", r);
    Ran ran = run({programPath(), "david"}, env(false), call + "\n", 60);
    EXPECT_EQ(splitLines(ran.out), k.lines) << ran.err;
  }
}

// The server forgot the session (it restarted) or never had one with this
// relay (the relay answered `initialize` itself, and the sign-in happened
// elsewhere): the relay opens a new session and sends the message again,
// and the client gets its answer.
TEST_F(Relay, NewSessionWhenTheServerHasNone) {
  startUpstream("sse");
  signInDirect();
  auto& c = client();
  ASSERT_EQ(c.connect()["ok"], true);
  EXPECT_EQ(text(c.step(call("echo", Json{{"round", 1}}))), R"({"round":1})");
  // The server restarts: the session it named is gone.
  startUpstream("sse");
  EXPECT_EQ(text(c.step(call("echo", Json{{"round", 2}}))), R"({"round":2})");
  EXPECT_EQ(c.step(Json{{"op", "ping"}})["ok"], true);
  Json stats = upstreamStats();
  EXPECT_EQ(stats["sessions"], 1);
  EXPECT_EQ(stats["initializeParams"][0]["clientInfo"]["name"], "claude-code");
  // The client's tools did not change.
  EXPECT_FALSE(c.notified("notifications/tools/list_changed"));
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];

  // A relay that never saw the client's `initialize` opens the session with
  // its own parameters.
  auto lines = relayLines({R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"]["tools"].size(), 5u) << lines[0];
  auto bodies = mcpBodies();
  EXPECT_NE(std::find(bodies.begin(), bodies.end(),
                      R"({"jsonrpc":"2.0","id":"relay-init","method":"initialize","params":{"protocolVersion":)"
                      R"("2025-03-26","capabilities":{},"clientInfo":{"name":"kelvra-teams","version":"2.6.0"}}})"),
            bodies.end());
}

TEST_F(Relay, SignInElsewhereBringsTheServersTools) {
  startUpstream();
  auto& c = client();
  ASSERT_EQ(c.connect()["ok"], true);
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"], Json::array({"david_sign_in"}));
  // Signed in by the desktop app, say.
  signInDirect();
  EXPECT_EQ(text(c.step(call("echo", Json{{"after", "sign-in"}}))), R"({"after":"sign-in"})");
  ASSERT_TRUE(eventually([&] { return c.notified("notifications/tools/list_changed"); }));
  EXPECT_EQ(c.step(Json{{"op", "listTools"}})["tools"],
            Json::array({"echo", "slow", "chatty", "david_send", "david_reply"}));
  EXPECT_EQ(upstreamStats()["sessions"], 1);
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];
}

// The reference client gets an answer at once where it used to wait for its
// own time-out.
TEST_F(Relay, ReferenceClientGetsAnswersToFaults) {
  startUpstream();
  signInDirect();
  auto& c = client();
  ASSERT_EQ(c.connect()["ok"], true);
  // The client's notice that it is ready travels on its own; the faults
  // below are for the calls.
  ASSERT_TRUE(eventually([&] { return upstreamStats()["methods"]["notifications/initialized"] == 1; }));
  reply("POST", "/mcp", 502, "<html><h1>502 Bad Gateway</h1></html>", 1, Json{{"Content-Type", "text/html"}});
  Json page = c.step(call("echo"));
  EXPECT_EQ(page["error"], "MCP error -32000: Kelvra David is unreachable: HTTP 502. Try again in a moment.") << page;
  control("DELETE", "/_control/replies");
  reply("POST", "/mcp", 404,
        Json{{"jsonrpc", "2.0"}, {"error", {{"code", -32001}, {"message", "Session not found"}}}, {"id", nullptr}});
  Json gone = c.step(call("echo"));
  EXPECT_EQ(gone["error"], "MCP error -32001: Session not found") << gone;
  EXPECT_TRUE(c.errors().empty()) << c.errors()[0];
}

}  // namespace
}  // namespace crew
