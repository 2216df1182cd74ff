// The event stream: delivery of queued and new events, keep-alives, the
// recorded Last-Event-ID, replay after it, the modes, raw text, bursts and
// ending streams.
#include "support.h"

#include "events.h"

namespace teamserver::test {
namespace {

// Drives the server over real HTTP: control requests queue events and switch the stream's mode,
// while StreamReader clients connect to the listen path and the tests compare the exact text they
// receive. The fixture mints a token for each test, and listen() sends it with every stream it
// opens. Connections open and close asynchronously, so a test waits for a status, a text or an
// open-stream count before its next step depends on it. Events are numbered, queued, written and
// then remembered for replay, and the counters under "streams" show how far they got. The last
// test skips HTTP and drives an EventHub directly, so that it can set small memory bounds.
class StreamTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    token_ = mintToken();
  }

  // Returns without waiting for the response, so a caller that needs the stream to be open must
  // wait for its status or for the open count. The headers are taken by value, which lets a test
  // pass its own Last-Event-ID and still get the token added. Destroying the reader drops the
  // connection.
  std::unique_ptr<StreamReader> listen(httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + token_);
    headers.emplace("Accept", "text/event-stream");
    return std::make_unique<StreamReader>(port(), "/mcp?listen=1", headers);
  }

  int openStreams() { return control("GET", "streams")["open"].get<int>(); }
  // Polls, because the server notices a connect or a disconnect some time after the client has
  // acted. A single openStreams() call right after closing could still count the old stream.
  bool openStreamsBecome(int n) {
    return eventually([&] { return openStreams() == n; });
  }

  // The exact bytes expected for a queued JSON event: three lines ended by LF, then a blank line.
  // The data is compact JSON without "_id", so {"_id":"fixed","text":"x y"} is expected as
  // block("fixed", {"text":"x y"}).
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
  // Waiting only proves that the text arrived; the equality also rules out anything extra around
  // the two blocks.
  EXPECT_EQ(s->text(), first);

  control("POST", "events", {{"kind", "b"}});
  // This is the third event but gets ev-2: an event that brings its own "_id" does not use up a
  // number.
  ASSERT_TRUE(s->waitForText(block("ev-2", R"({"kind":"b"})"))) << s->text();
  EXPECT_EQ(control("GET", "streams")["queued"], 0);
}

TEST_F(StreamTest, EventsWaitForTheNextConnection) {
  {
    auto s = listen();
    ASSERT_EQ(s->waitStatus(), 200);
  }
  // Without this wait the event could be handed to the stream that is just closing, instead of
  // staying in the queue.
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
  // Two comments in a row show that the interval repeats and is not a single greeting. Lines
  // starting with a colon are ignored by event stream clients.
  ASSERT_TRUE(s->waitForText(": keep-alive\n\n: keep-alive\n\n")) << s->text();
}

TEST_F(StreamTest, LastEventIdOfEachConnectionIsRecorded) {
  for (const char* id : {"", "ev-7"}) {
    httplib::Headers h;
    // The header is added only for a non-empty id. A connection without one is still recorded, as
    // null, so the list keeps one entry per accepted connection, in order.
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

  // Settings are merged: only retry_after is sent here, and the mode stays 503. A null value
  // removes the header from the response.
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
  // Once the stream has ended nothing more can arrive, so the comparison below covers all the text
  // it will ever carry.
  ASSERT_TRUE(s->waitEnd());
  EXPECT_EQ(s->text(), block("ev-1", R"({"n":1})") + block("ev-2", R"({"n":2})"));
  EXPECT_TRUE(openStreamsBecome(0));
}

TEST_F(StreamTest, SilentModeHoldsEverythingUntilTheModeChanges) {
  control("POST", "stream", {{"mode", "silent"}, {"keepalive_ms", 50}});
  control("POST", "events", {{"n", 1}});
  auto s = listen();
  ASSERT_EQ(s->waitStatus(), 200);
  // At 50 ms, several keep-alives would fall due within these 300 ms. The empty text shows that
  // silent mode holds back comments as well as events.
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
  // Nothing is written in silent mode, so the server has to notice the departure without a failed
  // write. The event must still be queued afterwards for the next connection.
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
  // No wait is needed first: whether the event lands before or after the connection opens, it is
  // delivered from the queue or live.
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
  // Raw items have no id to report, so they answer null and use up no number; the JSON event after
  // four of them is still ev-1.
  EXPECT_EQ(control("POST", "events", items)["ids"], json({nullptr, nullptr, nullptr, nullptr, "ev-1"}));

  auto s = listen();
  // The last raw text has no line end, so the next block follows directly, as "data: half a
  // blockid: ev-1". The server must add no separator and repair nothing.
  std::string all = raw[0] + raw[1] + raw[2] + raw[3] + block("ev-1", R"({"n":1})");
  ASSERT_TRUE(s->waitForText(all)) << s->text();
  EXPECT_EQ(s->text(), all);
}

TEST_F(StreamTest, BadEventListsChangeNothing) {
  // The first list starts with a valid event and fails at its second item. With the queue still at
  // 0 at the end, a list is accepted whole or not at all.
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

TEST_F(StreamTest, ReconnectingAfterAWrittenIdGetsWhatCameAfterItAgain) {
  const std::string raw = "id: r1\r\ndata: {\"raw\":true}\r\n\r\n";
  control("POST", "events", json::array({{{"n", 1}}, {{"_id", "b"}, {"n", 2}}, {{"raw", raw}}, {{"n", 3}}}));
  const std::string ev1 = block("ev-1", R"({"n":1})"), b = block("b", R"({"n":2})"), ev2 = block("ev-2", R"({"n":3})");
  {
    auto first = listen();
    // All four texts must have arrived before the reader closes, since replay covers what was
    // written to a stream and not what is merely queued.
    ASSERT_TRUE(first->waitForText(ev1 + b + raw + ev2)) << first->text();
  }
  ASSERT_TRUE(openStreamsBecome(0));

  // Under "end" each stream sends what is due and ends, so what it got is
  // all it would ever get.
  control("POST", "stream", {{"mode", "end"}});
  struct Case {
    std::optional<std::string> lastEventId;
    std::string replay;
  };
  const Case cases[] = {
      {"ev-1", b + raw + ev2},
      {"b", raw + ev2},
      {"ev-2", ""},       // the newest: nothing after it
      {"r1", ""},         // raw text is replayed but never parsed for an id
      {"unknown", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastEventId.value_or("(none)"));
    httplib::Headers h;
    if (c.lastEventId) h.emplace("Last-Event-ID", *c.lastEventId);
    auto s = listen(h);
    ASSERT_TRUE(s->waitEnd());
    EXPECT_EQ(s->text(), c.replay);
  }
  json streams = control("GET", "streams");
  // Four from the first stream, three replayed after ev-1 and two after b; the other cases add
  // nothing. Replays count as sent but are not remembered a second time, so "remembered" stays at
  // 4.
  EXPECT_EQ(streams["sent"], 4 + 3 + 2);
  EXPECT_EQ(streams["replayed"], 3 + 2);
  EXPECT_EQ(streams["remembered"], 4);

  // Replays come before the queue; an id sent again is a new event, and a
  // reconnect names its latest writing.
  control("POST", "events", json::array({{{"_id", "b"}, {"n", 4}}, {{"n", 5}}}));
  const std::string b2 = block("b", R"({"n":4})"), ev3 = block("ev-3", R"({"n":5})");
  auto s = listen({{"Last-Event-ID", "ev-2"}});
  ASSERT_TRUE(s->waitEnd());
  EXPECT_EQ(s->text(), b2 + ev3);
  // The memory now holds ev-1, b, raw, ev-2, b, ev-3. Matching the later b leaves only ev-3;
  // matching the first would send four texts again.
  s = listen({{"Last-Event-ID", "b"}});
  ASSERT_TRUE(s->waitEnd());
  EXPECT_EQ(s->text(), ev3);

  // In normal mode the stream carries on after the replay.
  control("POST", "stream", {{"mode", "normal"}});
  s = listen({{"Last-Event-ID", "ev-2"}});
  ASSERT_TRUE(s->waitForText(b2 + ev3)) << s->text();
  control("POST", "events", {{"n", 6}});
  EXPECT_TRUE(s->waitForText(b2 + ev3 + block("ev-4", R"({"n":6})"))) << s->text();
  s->close();
  ASSERT_TRUE(openStreamsBecome(0));

  // A reset forgets what was written.
  control("POST", "reset");
  // listen() reads token_ on each call, so the stream opened below uses the new token.
  token_ = mintToken();
  streams = control("GET", "streams");
  EXPECT_EQ(streams["sent"], 0);
  EXPECT_EQ(streams["remembered"], 0);
  control("POST", "stream", {{"mode", "end"}});
  auto after = listen({{"Last-Event-ID", "ev-1"}});
  ASSERT_TRUE(after->waitEnd());
  EXPECT_EQ(after->text(), "");
}

TEST_F(StreamTest, SilentModeHoldsBackReplaysToo) {
  control("POST", "events", json::array({{{"n", 1}}, {{"n", 2}}}));
  {
    auto first = listen();
    ASSERT_TRUE(first->waitForText(block("ev-2", R"({"n":2})")));
  }
  ASSERT_TRUE(openStreamsBecome(0));
  control("POST", "stream", {{"mode", "silent"}});
  auto s = listen({{"Last-Event-ID", "ev-1"}});
  ASSERT_EQ(s->waitStatus(), 200);
  control("POST", "events", {{"n", 3}});
  // A replay is counted when it is written, not when the connection asks for it, so the count
  // stays 0 while the stream is silent.
  EXPECT_EQ(control("GET", "streams")["replayed"], 0);
  control("POST", "stream", {{"mode", "normal"}});
  EXPECT_TRUE(s->waitForText(block("ev-2", R"({"n":2})") + block("ev-3", R"({"n":3})"))) << s->text();
}

TEST_F(StreamTest, UnknownLastEventIdsCanBeRefused) {
  control("POST", "events", {{"n", 1}});
  {
    auto first = listen();
    ASSERT_TRUE(first->waitForText(block("ev-1", R"({"n":1})")));
  }
  ASSERT_TRUE(openStreamsBecome(0));
  // The control answer returns the settings in force. The "end" mode lets the plain get() calls
  // below finish, because an accepted stream would otherwise stay open.
  EXPECT_EQ(control("POST", "stream", {{"unknown_last_event_id", "refuse"}, {"mode", "end"}})["unknown_last_event_id"],
            "refuse");
  struct Case {
    std::optional<std::string> lastEventId;
    int status;
  };
  // A connection with no Last-Event-ID is not an unknown one and is accepted even under "refuse".
  const Case cases[] = {{"ev-1", 200}, {"never-sent", 400}, {std::nullopt, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastEventId.value_or("(none)"));
    httplib::Headers h = {{"Authorization", "Bearer " + token_}};
    if (c.lastEventId) h.emplace("Last-Event-ID", *c.lastEventId);
    auto r = get("/mcp?listen=1", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r->body), json({{"detail", "unknown Last-Event-ID"}}));
    }
  }
  control("POST", "reset");
  EXPECT_EQ(control("GET", "stream")["unknown_last_event_id"], "ignore");
}

TEST_F(StreamTest, OverlongLastEventIdIsRefused) {
  control("POST", "stream", {{"mode", "end"}});
  struct Case {
    std::size_t length;
    int status;
  };
  // 9,000 bytes is past what the HTTP layer reads in one header line.
  const Case cases[] = {{1024, 200}, {1025, 400}, {9000, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto r = get("/mcp?listen=1", {{"Authorization", "Bearer " + token_}, {"Last-Event-ID", std::string(c.length, 'x')}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r->body), json({{"detail", "Last-Event-ID too long"}}));
    }
  }
  json log = control("GET", "requests?path=/mcp");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["headers"]["last-event-id"], std::string(1025, 'x'));
  EXPECT_EQ(log[2]["headers"]["authorization"], "Bearer " + token_);
  // An id of 1025 bytes is refused but still recorded. The 9,000-byte one never gets into this
  // list, although its request is logged with its other headers intact.
  EXPECT_EQ(control("GET", "streams")["last_event_ids"], json({std::string(1024, 'x'), std::string(1025, 'x')}));
}

TEST_F(StreamTest, BurstOfTenThousandArrivesWholeAndInOrder) {
  auto s = listen();
  // Makes sure the burst meets a stream that is already open, rather than a queue delivered on
  // connect.
  ASSERT_TRUE(openStreamsBecome(1));
  constexpr int kEvents = 10000;
  json items = json::array();
  std::string expected;
  for (int i = 1; i <= kEvents; ++i) {
    items.push_back({{"n", i}});
    expected += block("ev-" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
  }
  json ids = control("POST", "events", items)["ids"];
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(ids.back(), "ev-10000");
  // Waits on size alone, so text of full length but wrong content or order ends the wait and fails
  // in the comparison below.
  ASSERT_TRUE(s->waitFor([&](const std::string& t) { return t.size() >= expected.size(); }, 60));
  EXPECT_TRUE(s->text() == expected) << "received " << s->text().size() << " bytes";
  // The client can have the last bytes before the server has counted them, so the counter is
  // polled.
  EXPECT_TRUE(eventually([&] { return control("GET", "streams")["sent"] == kEvents; }));
}

// The replay memory's bounds, on a hub of its own with small ones.
TEST(EventHubMemory, OldestWritingsAreForgotten) {
  // Drains the queue as a connection would. Taking events with next() is not enough: wrote()
  // reports them as written, which is what puts them into the replay memory. The zero wait makes
  // the loop stop as soon as nothing is due.
  auto writeAll = [](EventHub& hub) {
    auto conn = hub.open();
    for (;;) {
      auto next = hub.next(conn, std::chrono::milliseconds(0));
      if (next.kind != EventHub::Next::Send || next.events.empty()) break;
      hub.wrote(next);
    }
    hub.close();
  };
  // The replay is fixed when the connection opens, so it can be read after close(). wrote() is not
  // called, so asking leaves the memory as it was.
  auto replayOf = [](EventHub& hub, const std::string& id) {
    auto conn = hub.open(id);
    hub.close();
    std::string all;
    for (const auto& text : conn.replay) all += text;
    return all;
  };
  auto idsIn = [](const std::string& text) {
    std::string ids;
    for (std::size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1)) {
      // Skips the four characters of "id: " and takes the rest of the line. For "id: x\n" at
      // position 0 the line end is at 5, so the length is 5 - 0 - 4 = 1, giving "x ".
      ids += text.substr(at + 4, text.find('\n', at) - at - 4) + " ";
    }
    return ids;
  };

  // Three writings at most, with a byte bound far too large to matter. Of x, y, x, z the first x
  // is dropped, leaving y, x, z.
  EventHub byCount(ReplayMemory{3, 1 << 20});
  // x is written twice; forgetting its first writing must not lose the
  // second.
  byCount.inject(json::array({{{"_id", "x"}}, {{"_id", "y"}}, {{"_id", "x"}}, {{"_id", "z"}}}));
  writeAll(byCount);
  EXPECT_EQ(byCount.streams()["remembered"], 3);
  EXPECT_EQ(idsIn(replayOf(byCount, "x")), "z ");
  EXPECT_EQ(idsIn(replayOf(byCount, "y")), "x z ");
  byCount.inject(json::array({{{"_id", "w"}}}));
  writeAll(byCount);
  EXPECT_EQ(idsIn(replayOf(byCount, "y")), "");  // forgotten
  EXPECT_EQ(idsIn(replayOf(byCount, "x")), "z w ");

  // By size: blocks of 31, 31 and 339 bytes against 385.
  EventHub bySize(ReplayMemory{100, 385});
  bySize.inject(json::array({{{"_id", "a"}}, {{"_id", "b"}}, {{"_id", "c"}, {"pad", std::string(300, 'p')}}}));
  writeAll(bySize);
  // All three come to 401 bytes, over 385; without a they come to 370, which fits.
  EXPECT_EQ(bySize.streams()["remembered"], 2);
  EXPECT_EQ(idsIn(replayOf(bySize, "a")), "");
  EXPECT_EQ(idsIn(replayOf(bySize, "b")), "c ");
  // The newest stays even when it alone is over the bound.
  EventHub tiny(ReplayMemory{100, 10});
  tiny.inject(json::array({{{"_id", "a"}}, {{"_id", "b"}}}));
  writeAll(tiny);
  // Each block is 31 bytes against a bound of 10, so a goes and b stays. The count has to show
  // this, since a replay after the newest is empty either way.
  EXPECT_EQ(tiny.streams()["remembered"], 1);
  EXPECT_EQ(idsIn(replayOf(tiny, "b")), "");
}

}  // namespace
}  // namespace teamserver::test
