#include "stream.h"

#include "cursor.h"

#include "statedir.h"
#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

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

}  // namespace
}  // namespace crew
