#include "stream.h"
#include "client.h"
#include "cursor.h"
#include "hub.h"
#include "loose.h"
#include "router.h"
#include "signin.h"
#include "statedir.h"
#include "test_util.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class EventBlocks : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
  }
  // Feeds the text (in pieces of the given size) and collects what is passed on.
  std::vector<std::string> feed(const std::string& text, std::size_t piece = 3) {
    std::vector<std::string> got;
    SseParser p([&](const SseParser::Block& b) { handleBlock(b, [&](const std::string& e) { got.push_back(e); }); });
    for (std::size_t i = 0; i < text.size(); i += piece) p.feed(std::string_view(text).substr(i, piece));
    p.finish();
    return got;
  }
  std::string cursor() { return readText(file("cursor.json")); }
};

TEST_F(EventBlocks, MessageBlockWithTwoDataLines) {
  auto got = feed("id: 41\nevent: message\ndata: {\"a\":\ndata:   [1, 2.50]}\n\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"a\":[1,2.50]}");
  EXPECT_EQ(cursor(), "{\"cursor\":\"41\"}");
}

TEST_F(EventBlocks, BlockWithoutEventLineOnlyMovesTheCursor) {
  EXPECT_TRUE(feed("id: 7\ndata: {}\n\n").empty());
  EXPECT_EQ(cursor(), "{\"cursor\":\"7\"}");
  EXPECT_TRUE(feed("event: ping\ndata: {}\n\n").empty());
}

TEST_F(EventBlocks, SpacesCarriageReturnsCommentsAndOtherFields) {
  auto got = feed(": keep-alive\r\n\r\nretry: 100\r\nevent: message\r\ndata:   {}\r\n\r\n", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{}");
  // "Event:" is not "event:".
  EXPECT_TRUE(feed("Event: message\ndata: {}\n\n").empty());
}

TEST_F(EventBlocks, UnreadableDataIsSkippedAndReadingGoesOn) {
  auto got = feed("id: 1\nevent: message\ndata: {nope\n\nid: 2\nevent: message\ndata: {\"ok\":true}\n\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"ok\":true}");
  EXPECT_EQ(cursor(), "{\"cursor\":\"2\"}");
  EXPECT_NE(readText(file("listener.log")).find("unreadable event skipped"), std::string::npos);
}

TEST_F(EventBlocks, UnclosedBlockAtTheEndIsDropped) {
  EXPECT_TRUE(feed("event: message\ndata: {\"x\":1}").empty());
  EXPECT_TRUE(feed("event: message\ndata: {\"x\":1}\n").empty());
  // A last empty line without its "\n" still closes the block.
  EXPECT_EQ(feed("event: message\ndata: {\"x\":1}\n\r").size(), 1u);
}

TEST_F(EventBlocks, OverlongLinesAndBlocksAreSkippedAndReadingGoesOn) {
  std::vector<std::string> got;
  SseParser p([&](const SseParser::Block& b) { handleBlock(b, [&](const std::string& e) { got.push_back(e); }); }, 64);
  // An endless line is dropped as it comes, never held whole.
  p.feed("event: message\ndata: {\"x\":\"" + std::string(50, 'a'));
  for (int i = 0; i < 100; ++i) p.feed(std::string(50, 'a'));
  p.feed("\"}\nid: 1\n\n");
  // A block whose lines are short but add up to too much.
  p.feed("id: 2\nevent: message\ndata: [\"" + std::string(40, 'b') + "\",\ndata: \"" + std::string(40, 'b') +
         "\"]\n\n");
  p.feed("id: 3\nevent: message\ndata: {\"ok\":1}\n\n");
  p.finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"ok\":1}");
  // Skipped blocks still move the position.
  EXPECT_EQ(cursor(), "{\"cursor\":\"3\"}");
  std::string log = readText(file("listener.log"));
  EXPECT_NE(log.find("event-stream line over 64 bytes skipped"), std::string::npos);
  EXPECT_NE(log.find("event-stream block over 64 bytes skipped"), std::string::npos);
}

// The log line of a skipped line names the event it held when that can be
// read: the event's own id from the start of its data, the block's stream
// id when that came first; a stream id that follows the line is named when
// the block ends.
TEST_F(EventBlocks, ASkippedLineNamesItsEventWhenItCan) {
  std::string fill(100, 'a');
  struct Case {
    std::string what, text, line, block;  // the log's ends of the two lines
  } cases[] = {
      {"the stream id first", "id: ev-7\nevent: message\ndata: {\"x\":\"" + fill + "\"}\n\n", " (stream id ev-7)",
       " (stream id ev-7)"},
      {"the event's id at the start of its data", "event: message\ndata: {\"id\":\"m-1\",\"x\":\"" + fill + "\"}\n\n",
       " (event m-1)", ""},
      {"both", "id: ev-8\nevent: message\ndata:   { \"id\" : 42 , \"x\":\"" + fill + "\"}\n\n",
       " (event 42, stream id ev-8)", " (stream id ev-8)"},
      {"only nested ids", "event: message\ndata: {\"a\":{\"id\":\"in\"},\"b\":[\"id\"],\"x\":\"" + fill + "\"}\n\n", "",
       ""},
      {"an id past what is kept", "event: message\ndata: {\"x\":\"" + fill + "\",\"id\":\"late\"}\n\n", "", ""},
      {"an id cut by the limit",
       "event: message\ndata: {\"y\":\"" + std::string(40, 'y') + "\",\"id\":\"" + fill + "\"}\n\n", "", ""},
      {"the same id twice", "id: m-2\nevent: message\ndata: {\"id\":\"m-2\",\"x\":\"" + fill + "\"}\n\n",
       " (event m-2)", " (stream id m-2)"},
      {"the stream id after the line", "event: message\ndata: {\"x\":\"" + fill + "\"}\nid: ev-9\n\n", "",
       " (stream id ev-9)"},
      {"no id at all", "event: message\ndata: [\"" + fill + "\"]\n\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fed in small pieces, and whole.
    for (std::size_t piece : {std::size_t{7}, c.text.size()}) {
      fs::remove(file("listener.log"));
      SseParser p([](const SseParser::Block&) {}, 64);
      for (std::size_t i = 0; i < c.text.size(); i += piece) p.feed(std::string_view(c.text).substr(i, piece));
      p.finish();
      std::string log = readText(file("listener.log"));
      EXPECT_NE(log.find("event-stream line over 64 bytes skipped" + c.line + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find("event-stream block over 64 bytes skipped" + c.block + "\n"), std::string::npos) << log;
    }
  }

  // At the real limit: a line of 9 MiB, its event named, and the next one
  // still read.
  fs::remove(file("listener.log"));
  std::vector<std::string> got;
  SseParser p([&](const SseParser::Block& b) { handleBlock(b, [&](const std::string& e) { got.push_back(e); }); });
  p.feed("id: ev-big\nevent: message\ndata: {\"id\":\"m-big\",\"body\":\"");
  std::string mib(1 << 20, 'z');
  for (int i = 0; i < 9; ++i) p.feed(mib);
  p.feed("\"}\n\nid: ev-next\nevent: message\ndata: {\"id\":\"m-next\"}\n\n");
  p.finish();
  EXPECT_EQ(got, std::vector<std::string>{"{\"id\":\"m-next\"}"});
  EXPECT_NE(readText(file("listener.log"))
                .find("event-stream line over 8388608 bytes skipped (event m-big, stream id ev-big)\n"),
            std::string::npos);
}

TEST_F(EventBlocks, PositionMovesOnlyPastSettledEvents) {
  double clock = 100;
  CursorKeeper k([&] { return clock; });
  auto t1 = k.queued();
  k.blockEnded("a");
  auto t2 = k.queued();
  k.blockEnded("b");
  k.blockEnded("c");  // a block that carried no event
  EXPECT_FALSE(exists(file("cursor.json")));
  k.settled(std::vector<std::uint64_t>{t2});
  k.flush();
  EXPECT_FALSE(exists(file("cursor.json")));  // "a" is still in flight
  k.settled(std::vector<std::uint64_t>{t1});
  EXPECT_EQ(cursor(), "{\"cursor\":\"c\"}");
  // An id the server would refuse as Last-Event-ID is never kept.
  clock += 5;
  k.blockEnded(std::string(kMaxCursorId + 1, 'x'));
  k.flush();
  EXPECT_EQ(cursor(), "{\"cursor\":\"c\"}");
  k.blockEnded(std::string(kMaxCursorId, 'y'));
  EXPECT_EQ(cursor(), "{\"cursor\":\"" + std::string(kMaxCursorId, 'y') + "\"}");
  k.forget();
  EXPECT_FALSE(exists(file("cursor.json")));
}

TEST_F(EventBlocks, PositionIsWrittenOncePerBatchOrSecond) {
  double clock = 100;
  CursorKeeper k([&] { return clock; });
  // A routed batch writes at once.
  std::vector<std::uint64_t> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back(k.queued());
    k.blockEnded("e" + std::to_string(i));
  }
  k.settled(batch);
  EXPECT_EQ(cursor(), "{\"cursor\":\"e2\"}");
  // Blocks the router never sees, within the second: not one write each.
  for (int i = 0; i < 50; ++i) k.blockEnded("p" + std::to_string(i));
  EXPECT_EQ(cursor(), "{\"cursor\":\"e2\"}");
  k.flushDue();
  EXPECT_EQ(cursor(), "{\"cursor\":\"e2\"}");
  // Once the second has passed, the latest is written, by the next block or
  // by the idle router's look.
  clock += CursorKeeper::kWriteEvery;
  k.flushDue();
  EXPECT_EQ(cursor(), "{\"cursor\":\"p49\"}");
  k.blockEnded("q");
  clock += CursorKeeper::kWriteEvery;
  k.blockEnded("r");
  EXPECT_EQ(cursor(), "{\"cursor\":\"r\"}");
  // One dropped on purpose ("hub busy") waits like a block.
  auto t = k.queued();
  k.blockEnded("s");
  k.settled(t);
  EXPECT_EQ(cursor(), "{\"cursor\":\"r\"}");
  // The stop writes what is due, whatever the time.
  k.flush();
  EXPECT_EQ(cursor(), "{\"cursor\":\"s\"}");
}

TEST_F(EventBlocks, PositionMovesOnceAnEventIsWrittenDown) {
  auto block = [](const std::string& id) {
    return "id: " + id + "\nevent: message\ndata: {\"id\":\"m" + id + "\",\"thread\":\"t\"}\n\n";
  };
  {
    // In the arrival journal, it is safe before its batch begins.
    Hub h{true, "t", HubTimings{}};
    SseParser p([&](const SseParser::Block& b) {
      handleBlock(
          b, [&](const std::string& e) { h.arrived(e); }, &h.cursor);
    });
    p.feed(block("1"));
    EXPECT_EQ(cursor(), "{\"cursor\":\"1\"}");
    ASSERT_EQ(h.backlog.items.size(), 1u);
  }
  // A journal that cannot be written: the position waits for the router.
  fs::remove(file("incoming.jsonl"));
  fs::create_directory(file("incoming.jsonl"));
  HubTimings quick;
  quick.batch = 0.05;
  Hub h{true, "t", quick};
  SseParser p([&](const SseParser::Block& b) {
    handleBlock(
        b, [&](const std::string& e) { h.arrived(e); }, &h.cursor);
  });
  p.feed(block("2"));
  h.cursor.flush();
  EXPECT_EQ(cursor(), "{\"cursor\":\"1\"}");
  EXPECT_NE(readText(file("listener.log")).find("could not write incoming.jsonl"), std::string::npos);
  std::thread r([&h] { router(h); });
  bool moved = eventually([&] { return cursor() == "{\"cursor\":\"2\"}"; });
  h.stop();
  r.join();
  EXPECT_TRUE(moved) << cursor();
}

TEST(Backoff, RetryWait) {
  double want[] = {0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (int n = 1; n <= 13; ++n) EXPECT_DOUBLE_EQ(retryWait(n), want[n - 1]) << n;
}

TEST(Backoff, ErrorKinds) {
  // The kind comes from the code alone: the wording does not change it.
  struct Case {
    Status status;
    std::string kind;
  };
  const Case cases[] = {
      {Status::http(503), "HTTP 503"},
      {Status::http(401, "30"), "HTTP 401"},
      {Status(ErrorCode::signedOut, "not signed in"), "not signed in"},
      {Status(ErrorCode::timeout, "read failed or timed out"), "timeout"},
      {Status(ErrorCode::timeout, "timeout"), "timeout"},
      {Status(ErrorCode::connect, "could not connect"), "connection failed"},
      {Status(ErrorCode::connect, "could not bind the local address"), "connection failed"},
      {Status(ErrorCode::tls, "could not load the trusted certificates"), "TLS error"},
      {Status(ErrorCode::io, "read failed: connection closed early"), "connection lost"},
      {Status(ErrorCode::parse, "missing token_endpoint"), "bad reply"},
      {Status(ErrorCode::parse, "bad reply: status line"), "bad reply"},
      {Status(ErrorCode::cancelled, "canceled"), "error"},
      {Status(ErrorCode::invalid, "invalid event-stream URL"), "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorKind(c.status), c.kind) << c.status.message();
}

class Stream : public TeamServerTest {
 protected:
  Hub h_{true, "t", HubTimings{}};
  std::vector<std::string> events_;
  ListenResult listen() {
    std::string tok = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
    return listenOnce(tok, h_, [&](const std::string& e) { events_.push_back(e); });
  }
};

TEST_F(Stream, EventsPositionAndEnd) {
  signInDirect();
  control("POST", "/_control/events",
          Json::array({Json{{"raw",
                             "id: 41\nevent: message\ndata: {\"id\": \"m1\",\n"
                             "data:    \"n\": 1.50}\n\n"}},
                       Json{{"raw", "id: 42\ndata: {}\n\n"}}, Json{{"raw", "event: message\ndata: {broken\n\n"}}}));
  control("POST", "/_control/stream", Json{{"mode", "end"}});
  ListenResult r = listen();
  EXPECT_EQ(r.end, ListenEnd::closed) << r.error.message();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], R"({"id":"m1","n":1.50})");
  EXPECT_EQ(readText(file("cursor.json")), R"({"cursor":"42"})");
  EXPECT_FALSE(h_.live.get().connected);
  EXPECT_NE(readText(file("listener.log")).find("unreadable event skipped"), std::string::npos);
  // The position goes back to the server on the next connection.
  listen();
  auto conns = requests("/mcp");
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_FALSE(conns[0]["headers"].contains("last-event-id"));
  EXPECT_EQ(conns[1]["headers"]["last-event-id"], "42");
  EXPECT_EQ(conns[1]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(conns[1]["target"], "/mcp?listen=1");
}

TEST_F(Stream, Refusals) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "120"}});
  ListenResult r = listen();
  EXPECT_EQ(r.end, ListenEnd::retry);
  EXPECT_EQ(r.retryAfter, 120);
  EXPECT_EQ(h_.live.get().lastError, "HTTP 503");
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  EXPECT_EQ(listen().retryAfter, 0);
  control("POST", "/_control/stream", Json{{"mode", "401"}});
  EXPECT_EQ(listen().end, ListenEnd::unauthorized);
}

TEST_F(Stream, ConnectedWhileOpen) {
  signInDirect();
  std::thread t([&] { listen(); });
  EXPECT_TRUE(eventually([&] { return h_.live.get().connected; }));
  EXPECT_EQ(h_.live.get().lastError, "");
  control("POST", "/_control/events", Json{{"id", "live"}});
  EXPECT_TRUE(eventually([&] { return events_.size() == 1; }));
  control("POST", "/_control/streams/end");
  t.join();
  EXPECT_FALSE(h_.live.get().connected);
}

TEST_F(Stream, LeaderBacksOffAndRefreshesAfter401) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}, {"retry_after", "7"}});
  std::atomic<bool> stop{false};
  std::vector<double> sleeps;
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };
  hooks.stop = &stop;
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    if (sleeps.size() == 4) control("POST", "/_control/stream", Json{{"mode", "401"}});
    if (sleeps.size() >= 6) stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  ASSERT_GE(sleeps.size(), 6u);
  // 503 with Retry-After 7: the larger of that and the back-off.
  EXPECT_DOUBLE_EQ(sleeps[0], 7);
  EXPECT_DOUBLE_EQ(sleeps[3], 7);
  // After 401 the token is refreshed and the stream tried again.
  EXPECT_FALSE(requests("/oauth/token").empty());
  EXPECT_TRUE(h_.live.get().leader);
  // Signed out: 30 seconds between checks, no browser.
  fs::remove(file("auth.json"));
  sleeps.clear();
  stop = false;
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  EXPECT_EQ(sleeps, std::vector<double>{30});
  EXPECT_EQ(h_.live.get().lastError, "not signed in");
}

TEST_F(Stream, RetryWaitsGrow) {
  signInDirect();
  control("POST", "/_control/stream", Json{{"mode", "503"}});
  std::atomic<bool> stop{false};
  std::vector<double> sleeps;
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };  // factor 1.0
  hooks.stop = &stop;
  hooks.sleep = [&](double s) {
    sleeps.push_back(s);
    if (sleeps.size() >= 12) stop = true;
  };
  lead(
      h_, [](const std::string&) {}, hooks);
  std::vector<double> want = {0.5, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  EXPECT_EQ(sleeps, want);
}

TEST_F(Stream, ServerOutOfReachShowsAsConnectionFailed) {
  // The network layer's code, not its wording, names the problem in /status.
  const std::string gone = "http://127.0.0.1:9";
  setEnv("KELVRA_DAVID_URL", gone);
  reloadSettings();
  writeJSON("auth.json",
            Json{{"access_token", "t"}, {"refresh_token", "r"}, {"expires_at", now() + 3600}, {"base", gone}});
  std::atomic<bool> stop{false};
  LeaderHooks hooks;
  hooks.random = [] { return 0.5; };
  hooks.stop = &stop;
  hooks.sleep = [&](double) { stop = true; };
  lead(
      h_, [](const std::string&) {}, hooks);
  EXPECT_EQ(h_.live.get().lastError, "connection failed");
  EXPECT_NE(readText(file("listener.log")).find("connection problem: could not connect"), std::string::npos);
}

}  // namespace
}  // namespace crew
