// The listen path's MCP endpoint passed to an upstream server: what goes
// through in each direction, what stays with the team server, and the
// control route that sets it.
#include "support.h"

#include <mutex>

namespace teamserver::test {
namespace {

// An upstream that notes each request and answers what the test set.
class UpstreamTest : public ServerTest {
 protected:
  // A test body needs the upstream listening and url_ filled in when it starts. The handlers run
  // on the server's own threads, so what they share with the test is guarded by mu_.
  void SetUp() override {
    ServerTest::SetUp();
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(req);
      res.status = status_;
      // An empty session_ sets no Mcp-Session-Id and an empty body_ no Content-Type, so a test can
      // also see what happens when the upstream leaves them out.
      if (!session_.empty()) res.set_header("Mcp-Session-Id", session_);
      res.set_header("X-Upstream-Only", "yes");
      if (!body_.empty()) res.set_content(body_, contentType_);
    };
    upstream_.Post("/inner/mcp", answer);
    upstream_.Get("/inner/mcp", answer);
    upstream_.Delete("/inner/mcp", answer);
    // Binding before the thread starts makes the port known in time for url_; the system picks a
    // free one, so runs side by side do not collide.
    int port = upstream_.bind_to_any_port("127.0.0.1");
    // A failure here leaves SetUp with no thread started, which is one reason why TearDown asks
    // joinable() before it joins.
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] { upstream_.listen_after_bind(); });
    // stop() does nothing to a server that is not listening yet.
    while (!upstream_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/inner/mcp";
  }
  void TearDown() override {
    // listen_after_bind returns only once the server is stopped, so the stop has to come before
    // the join.
    upstream_.stop();
    if (thread_.joinable()) thread_.join();
    ServerTest::TearDown();
  }
  void answer(int status, const std::string& body, const std::string& contentType, const std::string& session) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    body_ = body;
    contentType_ = contentType;
    session_ = session;
  }
  // Gives a copy, so that a test can look through it without the lock while handlers may still add
  // to seen_.
  std::vector<httplib::Request> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

  httplib::Server upstream_;
  std::thread thread_;
  std::string url_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
  int status_ = 200;
  std::string body_, contentType_, session_;
};

TEST_F(UpstreamTest, PassesTheExchangeThroughBothWays) {
  std::string token = mintToken();
  EXPECT_EQ(control("POST", "mcp", {{"upstream", url_}}), json({{"upstream", url_}}));
  EXPECT_EQ(control("GET", "mcp"), json({{"upstream", url_}}));

  struct Case {
    const char* name;
    int status;
    std::string body, contentType, session;
  };
  const Case cases[] = {
      {"a JSON answer naming the session", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json", "s-1"},
      {"an event stream", 200, "event: message\ndata: {}\n\n", "text/event-stream", ""},
      {"an accepted notification", 202, "", "", ""},
      {"a refusal", 404, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
       "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body, c.contentType, c.session);
    httplib::Headers headers = bearer(token);
    headers.emplace("Accept", "application/json, text/event-stream");
    // The client names s-0 while the upstream of the first case names s-1, so a value sent back
    // the wrong way would show.
    headers.emplace("Mcp-Session-Id", "s-0");
    headers.emplace("Mcp-Protocol-Version", "2025-06-18");
    headers.emplace("X-Client-Only", "yes");
    auto r = client().Post("/mcp", headers, std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.contentType);
    }
    // For a missing header get_header_value gives an empty string, so in the cases without a
    // session this checks that none was made up.
    EXPECT_EQ(r->get_header_value("Mcp-Session-Id"), c.session);
    EXPECT_FALSE(r->has_header("X-Upstream-Only"));
    auto got = seen();
    ASSERT_FALSE(got.empty());
    const auto& in = got.back();
    EXPECT_EQ(in.method, "POST");
    EXPECT_EQ(in.body, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(in.get_header_value("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(in.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(in.get_header_value("Mcp-Session-Id"), "s-0");
    EXPECT_EQ(in.get_header_value("Mcp-Protocol-Version"), "2025-06-18");
    // The team server's token and the client's own headers stay here.
    EXPECT_FALSE(in.has_header("Authorization"));
    EXPECT_FALSE(in.has_header("X-Client-Only"));
  }
  // A session's end goes too; a standalone event stream is refused here,
  // since answers are passed on whole.
  auto del = client().Delete("/mcp", bearer(token));
  ASSERT_TRUE(del);
  // The upstream still gives the last case's 404, so only the method that reached it is checked.
  EXPECT_EQ(seen().back().method, "DELETE");
  std::size_t before = seen().size();
  auto get = client().Get("/mcp", bearer(token));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // An unchanged count shows that the 405 was given without asking the upstream.
  EXPECT_EQ(seen().size(), before);
}

// The upstream is set during the first part, and the single check that seen() is empty covers the
// refused, the scripted, the stream and the other-path request together.
TEST_F(UpstreamTest, WhatStaysWithTheTeamServer) {
  control("POST", "mcp", {{"upstream", url_}});
  std::string token = mintToken();
  // The bearer check comes first.
  auto refused = client().Post("/mcp", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A scripted reply comes before the upstream.
  control("POST", "replies", {{"method", "POST"}, {"path", "/mcp"}, {"status", 502}, {"body", "<html>"}, {"times", 1}});
  auto scripted = client().Post("/mcp", bearer(token), "{}", "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 502);
  // The event stream stays the team server's.
  StreamReader stream(port(), "/mcp?listen=1", bearer(token));
  EXPECT_EQ(stream.waitStatus(), 200);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
  stream.close();
  // Other paths never go there.
  EXPECT_EQ(client().Post("/other", bearer(token), "{}", "application/json")->status, 404);
  EXPECT_TRUE(seen().empty());
  // Unset, or after a reset, the listen path answers as before.
  control("POST", "reset");
  EXPECT_EQ(control("GET", "mcp"), json({{"upstream", nullptr}}));
  token = mintToken();
  // The upstream is still running and would answer 200, so the 404 shows that the reset took the
  // setting away.
  EXPECT_EQ(client().Post("/mcp", bearer(token), "{}", "application/json")->status, 404);
}

TEST_F(UpstreamTest, UnreachableUpstreamAndBadSettings) {
  upstream_.stop();
  thread_.join();
  // Setting the URL does not connect to it, so a dead address is accepted and the failure shows at
  // the first request.
  control("POST", "mcp", {{"upstream", url_}});
  auto r = client().Post("/mcp", bearer(mintToken()), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(json::parse(r->body)["detail"].get<std::string>().rfind("Bad Gateway", 0), 0u) << r->body;

  // In turn: no key, not a string, a scheme other than http, no host, and another wrong scheme.
  // Without a host the origin comes out as the bare seven characters of the scheme, which splitUrl
  // refuses.
  for (const json& bad : {json::object(), json{{"upstream", 7}}, json{{"upstream", "https://x/mcp"}},
                          json{{"upstream", "http:///mcp"}}, json{{"upstream", "ftp://h/mcp"}}}) {
    SCOPED_TRACE(bad.dump());
    auto refused = client().Post("/_control/mcp", bad.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  // A refused setting must leave the one before it in place.
  EXPECT_EQ(control("GET", "mcp"), json({{"upstream", url_}}));
  EXPECT_EQ(control("POST", "mcp", {{"upstream", nullptr}}), json({{"upstream", nullptr}}));
}

}  // namespace
}  // namespace teamserver::test
