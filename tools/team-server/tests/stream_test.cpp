// The event stream: delivery of queued and new events, keep-alives, the
// recorded Last-Event-ID, the modes, raw text and ending streams.
#include "support.h"

namespace teamserver::test {
namespace {

class StreamTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    token_ = mintToken();
  }

  std::unique_ptr<StreamReader> listen(httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + token_);
    headers.emplace("Accept", "text/event-stream");
    return std::make_unique<StreamReader>(port(), "/mcp?listen=1", headers);
  }

  int openStreams() { return control("GET", "streams")["open"].get<int>(); }
  bool openStreamsBecome(int n) {
    return eventually([&] { return openStreams() == n; });
  }

  static std::string block(const std::string& id, const std::string& data) {
    return "id: " + id + "\nevent: message\ndata: " + data + "\n\n";
  }

  std::string token_;
};

TEST_F(StreamTest, QueuedEventsArriveOnConnectAndNewOnesAsTheyCome) {
  json ids = control("POST", "events", json::array({{{"kind", "a"}, {"n", 1}}, {{"_id", "fixed"}, {"text", "x y"}}}));
  EXPECT_EQ(ids["ids"], json({"ev-1", "fixed"}));

  auto s = listen();
  ASSERT_EQ(s->waitStatus(), 200);
  EXPECT_EQ(s->header("Content-Type"), "text/event-stream");
  std::string first = block("ev-1", R"({"kind":"a","n":1})") + block("fixed", R"({"text":"x y"})");
  ASSERT_TRUE(s->waitForText(first)) << s->text();
  EXPECT_EQ(s->text(), first);

  control("POST", "events", {{"kind", "b"}});
  ASSERT_TRUE(s->waitForText(block("ev-2", R"({"kind":"b"})"))) << s->text();
  EXPECT_EQ(control("GET", "streams")["queued"], 0);
}

TEST_F(StreamTest, EventsWaitForTheNextConnection) {
  {
    auto s = listen();
    ASSERT_EQ(s->waitStatus(), 200);
  }
  ASSERT_TRUE(openStreamsBecome(0));
  control("POST", "events", {{"n", 1}});
  EXPECT_EQ(control("GET", "streams")["queued"], 1);
  auto s = listen();
  EXPECT_TRUE(s->waitForText(block("ev-1", R"({"n":1})"))) << s->text();
}

TEST_F(StreamTest, StreamNeedsAValidToken) {
  StreamReader none(port(), "/mcp?listen=1", {});
  EXPECT_EQ(none.waitStatus(), 401);
  StreamReader wrong(port(), "/mcp?listen=1", bearer("nope"));
  EXPECT_EQ(wrong.waitStatus(), 401);
  // Neither counts as a connection.
  EXPECT_TRUE(control("GET", "streams")["last_event_ids"].empty());
}

TEST_F(StreamTest, KeepAliveCommentsFillSilence) {
  control("POST", "stream", {{"keepalive_ms", 100}});
  auto s = listen();
  ASSERT_TRUE(s->waitForText(": keep-alive\n\n: keep-alive\n\n")) << s->text();
}

TEST_F(StreamTest, LastEventIdOfEachConnectionIsRecorded) {
  for (const char* id : {"", "ev-7"}) {
    httplib::Headers h;
    if (*id) h.emplace("Last-Event-ID", id);
    auto s = listen(h);
    ASSERT_EQ(s->waitStatus(), 200);
  }
  EXPECT_EQ(control("GET", "streams")["last_event_ids"], json({nullptr, "ev-7"}));
}

TEST_F(StreamTest, RefusingModes) {
  control("POST", "stream", {{"mode", "401"}});
  auto r = get("/mcp?listen=1", bearer(token_));
  EXPECT_EQ(r->status, 401);

  control("POST", "stream", {{"mode", "503"}, {"retry_after", "120"}});
  r = get("/mcp?listen=1", bearer(token_));
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "120");

  control("POST", "stream", {{"retry_after", nullptr}});
  r = get("/mcp?listen=1", bearer(token_));
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->has_header("Retry-After"));
  EXPECT_EQ(openStreams(), 0);
}

TEST_F(StreamTest, EndModeSendsTheQueueAndEnds) {
  control("POST", "events", json::array({{{"n", 1}}, {{"n", 2}}}));
  control("POST", "stream", {{"mode", "end"}});
  auto s = listen();
  ASSERT_TRUE(s->waitEnd());
  EXPECT_EQ(s->text(), block("ev-1", R"({"n":1})") + block("ev-2", R"({"n":2})"));
  EXPECT_TRUE(openStreamsBecome(0));
}

TEST_F(StreamTest, SilentModeHoldsEverythingUntilTheModeChanges) {
  control("POST", "stream", {{"mode", "silent"}, {"keepalive_ms", 50}});
  control("POST", "events", {{"n", 1}});
  auto s = listen();
  ASSERT_EQ(s->waitStatus(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s->text(), "");
  EXPECT_EQ(control("GET", "streams")["queued"], 1);

  control("POST", "stream", {{"mode", "normal"}});
  EXPECT_TRUE(s->waitForText(block("ev-1", R"({"n":1})"))) << s->text();
}

TEST_F(StreamTest, ClientLeavingASilentStreamIsNoticedAndLosesNothing) {
  control("POST", "stream", {{"mode", "silent"}});
  auto s = listen();
  ASSERT_EQ(s->waitStatus(), 200);
  control("POST", "events", {{"n", 1}});
  s->close();
  ASSERT_TRUE(openStreamsBecome(0));

  control("POST", "stream", {{"mode", "normal"}});
  auto next = listen();
  EXPECT_TRUE(next->waitForText(block("ev-1", R"({"n":1})"))) << next->text();
}

TEST_F(StreamTest, EndingStreamsEndsEveryOpenOne) {
  auto a = listen();
  auto b = listen();
  ASSERT_TRUE(openStreamsBecome(2));
  // An open stream takes no other request hostage.
  EXPECT_EQ(get("/api/david/v1/whoami", bearer(token_))->status, 200);

  EXPECT_EQ(control("POST", "streams/end")["last_event_ids"].size(), 2u);
  EXPECT_TRUE(a->waitEnd());
  EXPECT_TRUE(b->waitEnd());
  EXPECT_TRUE(openStreamsBecome(0));
  // Later streams are not affected.
  auto c = listen();
  control("POST", "events", {{"n", 1}});
  EXPECT_TRUE(c->waitForText("data: {\"n\":1}\n\n"));
}

TEST_F(StreamTest, RawTextGoesOutAsItIs) {
  const std::string raw[] = {
      "id: r1\r\nevent: message\r\ndata:   {}\r\n\r\n",
      "id: r2\ndata: {\"no\":\"event line\"}\n\n",
      "event: message\ndata: {not json\n\n",
      "data: half a block",
  };
  json items = json::array();
  for (const auto& r : raw) items.push_back({{"raw", r}});
  items.push_back({{"n", 1}});
  EXPECT_EQ(control("POST", "events", items)["ids"], json({nullptr, nullptr, nullptr, nullptr, "ev-1"}));

  auto s = listen();
  std::string all = raw[0] + raw[1] + raw[2] + raw[3] + block("ev-1", R"({"n":1})");
  ASSERT_TRUE(s->waitForText(all)) << s->text();
  EXPECT_EQ(s->text(), all);
}

TEST_F(StreamTest, BadEventListsChangeNothing) {
  for (const json& bad : {json::array({{{"n", 1}}, 5}), json::array({{{"_id", 3}}}), json::array({{{"raw", ""}}})}) {
    SCOPED_TRACE(bad.dump());
    auto r = client().Post("/_control/events", bad.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_EQ(control("GET", "streams")["queued"], 0);
}

TEST_F(StreamTest, ListenPathWithoutListenIsNotAStream) {
  auto r = get("/mcp", bearer(token_));
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(control("GET", "streams")["last_event_ids"].empty());
}

}  // namespace
}  // namespace teamserver::test
