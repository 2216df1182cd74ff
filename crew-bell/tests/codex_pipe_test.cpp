/*
 * Tests how Codex app-server traffic is recognised, decoded, split into lines and matched to
 * requests. The stream tests use real pipes, mostly with a thread at the far end, because a full
 * or empty pipe blocks whoever writes or reads. In the CodexPipe tests a request leaves through
 * the pipe's write end, while its answer is handed straight to take, which wakes the call that
 * waits for that id. A call that times out can leave its id waiting, and an answer that still
 * comes in time is collected with lateAnswers.
 */
#include "codex_pipe.h"

#include "loose.h"
#include "platform.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;

TEST(CodexStdioServer, ArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    bool server;
  } cases[] = {
      {{"app-server"}, true},
      {{"app-server", "--listen", "stdio://"}, true},
      {{"app-server", "--listen=stdio://"}, true},
      {{"--config", "x=1", "app-server", "--analytics-default-enabled"}, true},
      {{"-c", "x=1", "app-server"}, true},
      // A subcommand of the app-server, another transport, an option value.
      {{"app-server", "generate-json-schema", "--out", "x"}, false},
      {{"app-server", "--listen", "ws://127.0.0.1:4500"}, false},
      {{"app-server", "--listen"}, false},
      {{"app-server", "--listen=ws://127.0.0.1:4500"}, false},
      {{"--listen", "stdio://", "app-server"}, true},
      {{"-c", "app-server"}, false},
      {{"--config", "app-server"}, false},
      {{"exec", "hello"}, false},
      {{}, false},
      // The last app-server decides.
      {{"app-server", "x", "app-server"}, true},
      {{"app-server", "app-server", "x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(codexStdioServer(c.args), c.server) << join(c.args, " ");
}

TEST(CodexMessage, Decodes) {
  // An empty id or method means the line had none. result needs nullptr for that, because a result
  // of null is a result and is kept as the text "null".
  struct Case {
    const char* line;
    bool decodes;
    const char* id;
    const char* method;
    const char* result;  // nullptr: none
    bool failed;
    // 0 without an error, and also for an error that has no code, so failed is what tells the two
    // apart. An error of null counts as no error.
    std::int64_t code;
  } cases[] = {
      {R"({"id":1,"result":{"a":[1,2]}})", true, "1", "", R"({"a":[1,2]})", false, 0},
      // The id's text as written: an answer to id 7 is not one to "7".
      {R"({ "id" : "7" , "result" : null })", true, R"("7")", "", "null", false, 0},
      {R"({"id":7.0,"method":"initialize","params":{}})", true, "7.0", "initialize", nullptr, false, 0},
      {R"({"method":"turn/started","params":{"id":9}})", true, "", "turn/started", nullptr, false, 0},
      {R"({"id":"ombrel-1-2","error":{"code":-32600,"message":"no"}})", true, R"("ombrel-1-2")", "", nullptr, true,
       -32600},
      {R"({"id":3,"error":{"message":"no code"}})", true, "3", "", nullptr, true, 0},
      {R"({"id":3,"error":null,"result":{}})", true, "3", "", "{}", false, 0},
      // A nested id is not the message's.
      {R"({"result":{"id":5},"id":"x\"y"})", true, R"("x\"y")", "", R"({"id":5})", false, 0},
      {R"({"id":1,"id":2,"result":1})", true, "2", "", "1", false, 0},
      {"not json", false, "", "", nullptr, false, 0},
      {"[1,2]", false, "", "", nullptr, false, 0},
      {R"({"id":1,"method":5})", false, "", "", nullptr, false, 0},
      {R"({"id":1,"error":"bad"})", false, "", "", nullptr, false, 0},
      {R"({"id":1,"error":{"code":1.5}})", false, "", "", nullptr, false, 0},
      {R"({"id":1,"result":{}} trailing)", false, "", "", nullptr, false, 0},
  };
  for (const auto& c : cases) {
    auto m = CodexMessage::decode(c.line);
    // Ends the test on a mismatch, so an empty m below belongs to a line that was meant not to
    // decode.
    ASSERT_EQ(m.has_value(), c.decodes) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->id, c.id) << c.line;
    EXPECT_EQ(m->method, c.method) << c.line;
    EXPECT_EQ(m->result.has_value(), c.result != nullptr) << c.line;
    // The check above lets the test go on when it fails, so both sides are looked at before either
    // is dereferenced.
    if (c.result && m->result) {
      EXPECT_EQ(*m->result, c.result) << c.line;
    }
    EXPECT_EQ(m->failed, c.failed) << c.line;
    EXPECT_EQ(m->code, c.code) << c.line;
  }
  // idText drops the quotes of a string id and is empty for a number, so a numeric id cannot pass
  // for one of the bridge's own.
  EXPECT_EQ(CodexMessage::decode(R"({"id":"ombrel-1-2"})")->idText(), "ombrel-1-2");
  EXPECT_EQ(CodexMessage::decode(R"({"id":12})")->idText(), "");
}

// Writes the bytes into a pipe in pieces of the sizes given (cycling), from a
// thread of its own, and collects what relayCodexLines hands over.
std::vector<std::string> relayed(const std::string& bytes, std::vector<std::size_t> pieces) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe holds far less than the longest input, so writing it all before reading would block
  // for good. The thread also closes the write end, without which the relay would see no end of
  // input.
  std::thread writer([&] {
    std::size_t off = 0, i = 0;
    while (off < bytes.size()) {
      // The minimum cuts the last piece to what is left. With sizes 1, 7 and 4093 the pieces end
      // at bytes 1, 8 and 4101, then the sizes start over.
      std::size_t n = std::min(pieces[i++ % pieces.size()], bytes.size() - off);
      if (writeAll(fds[1], std::string_view(bytes).substr(off, n)) != 0) break;
      off += n;
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  Status st = relayCodexLines(fds[0], [&](std::string_view line) -> Status {
    // The view does not own its bytes, so the line is copied before the handler returns.
    lines.emplace_back(line);
    return {};
  });
  // An EXPECT, since ASSERT cannot be used in a function that returns a value, and the writer
  // still has to be joined after a failure.
  EXPECT_TRUE(st.ok()) << st.message();
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(RelayCodexLines, WholeLinesOfAnyLength) {
  std::string big(20 * 1024 * 1024 + 3, 'b');
  std::string medium(300000, 'm');
  // Input and expectation in one: lines keep their newline and the last has none, so joining what
  // is handed over gives back the input byte for byte.
  std::vector<std::string> want = {"{\"a\":1}\n", big + "\n", "\n", "x\n", medium + "\n", "last without newline"};
  std::string all;
  for (const auto& l : want) all += l;
  // An empty piece between two newlines is still a line: only the end of
  // input makes nothing.
  for (auto pieces : std::vector<std::vector<std::size_t>>{{1 << 20}, {1, 7, 4093}, {65536 * 3 + 1}}) {
    EXPECT_EQ(relayed(all, pieces), want);
  }
  // The writer has nothing to write and just closes its end; the relay must not make an empty line
  // of that.
  EXPECT_TRUE(relayed("", {1}).empty());
}

TEST(RelayCodexLines, StopsAtTheFirstHandlerError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // 14 bytes fit into the pipe, so here they can be written before anyone reads, without a thread.
  ASSERT_EQ(writeAll(fds[1], "one\ntwo\nthree\n"), 0);
  ::close(fds[1]);
  std::vector<std::string> seen;
  Status st = relayCodexLines(fds[0], [&](std::string_view line) -> Status {
    seen.emplace_back(line);
    // The line is noted before the count is tested, so "two" is among those seen although its
    // handler fails. "three" must not be handed over.
    return seen.size() == 2 ? Status(ErrorCode::io, "stop here") : Status();
  });
  ::close(fds[0]);
  EXPECT_EQ(st.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n"}));
}

// A pipe into an app-server that this test plays: it reads what the pipe
// writes.
struct PipeUnderTest {
  int fds[2];
  std::unique_ptr<CodexPipe> pipe;
  std::string buffered;

  // The write end is handed to the CodexPipe; this struct closes just the read end. 4242 becomes
  // the middle part of the request ids, as in ombrel-4242-1, and callLimit bounds how long a call
  // waits for its answer.
  explicit PipeUnderTest(double callLimit) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pipe = std::make_unique<CodexPipe>(fds[1], 4242, callLimit);
  }
  ~PipeUnderTest() {
    // The pipe goes before the read end is closed, so that it has a reader for as long as it
    // exists.
    pipe.reset();
    ::close(fds[0]);
  }
  // The next line the pipe wrote.
  std::string next() {
    // One read can bring part of a line or several, so what follows the newline stays in buffered
    // for the next call. At the end of input or on an error, the rest comes back without a
    // newline, possibly empty.
    std::size_t nl;
    char buf[65536];
    while ((nl = buffered.find('\n')) == std::string::npos) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return std::exchange(buffered, {});
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = buffered.substr(0, nl + 1);
    buffered.erase(0, nl + 1);
    return line;
  }
  // The text must be one that decodes, since the result is dereferenced at once.
  CodexMessage answer(const std::string& text) { return *CodexMessage::decode(text); }
};

TEST(CodexPipe, CallsAndTheirAnswers) {
  PipeUnderTest t(5);
  // call blocks until its answer is taken, so the other side needs its own thread.
  std::thread server([&] {
    std::string request = t.next();
    // Exactly these members, in this order: no protocol version.
    EXPECT_EQ(request, R"({"id":"ombrel-4242-1","method":"thread/read","params":{"threadId":"c1"}})"
                       "\n");
    // An answer to another bridge's request, and one nobody waits for, are
    // the other's and nobody's.
    EXPECT_FALSE(t.pipe->take(t.answer(R"({"id":"ombrel-4243-1","result":{}})")));
    // True says that the id is one of this pipe's, by its 4242, not that a call was waiting for
    // it.
    EXPECT_TRUE(t.pipe->take(t.answer(R"({"id":"ombrel-4242-99","result":{}})")));
    EXPECT_FALSE(t.pipe->take(t.answer(R"({"id":1,"result":{}})")));
    // Comes last, so the three answers before it arrive while the call is still waiting, and none
    // of them may end it.
    EXPECT_TRUE(t.pipe->take(t.answer(R"({"id":"ombrel-4242-1","result":{"thread":{}}})")));
  });
  auto call = t.pipe->call("thread/read", Json{{"threadId", "c1"}});
  server.join();
  EXPECT_EQ(call.id, "ombrel-4242-1");
  ASSERT_TRUE(call.answer) << call.error.message();
  EXPECT_EQ(*call.answer->result, R"({"thread":{}})");
  // Request ids and delivery tokens count on together.
  EXPECT_EQ(t.pipe->next(), 2u);
}

// Late answers are kept until a wall time, the clock that reservations end
// by.
TEST(CodexPipe, LateAnswersAreKeptOnlyWhenAskedAndInTime) {
  // clock is declared before use and so outlives it.
  SettableWallClock clock;
  UseClock use(clock);
  // Nobody answers in this test, so each call runs into the limit of 0.1.
  PipeUnderTest t(0.1);
  // Without a third argument the id is forgotten at the timeout. With one, an answer may still
  // come until that time.
  auto dropped = t.pipe->call("turn/start", Json::object());
  EXPECT_EQ(dropped.error.code(), ErrorCode::timeout);
  auto kept = t.pipe->call("turn/start", Json::object(), now() + 30);
  EXPECT_EQ(kept.error.code(), ErrorCode::timeout);
  // The time is set before the call, which uses up 0.1 of the 0.3 itself. About 0.2 is left at the
  // first count, and the sleep of 0.4 goes past it.
  auto expired = t.pipe->call("turn/start", Json::object(), now() + 0.3);
  EXPECT_EQ(t.pipe->lateWaiting(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(t.pipe->lateWaiting(), 1u);
  // take accepts all three ids as this pipe's own, but just the answer to kept is stored.
  for (const auto& c : {dropped, kept, expired}) {
    EXPECT_TRUE(t.pipe->take(t.answer(R"({"id":")" + c.id + R"(","result":{}})")));
  }
  auto late = t.pipe->lateAnswers();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].first, kept.id);
  // Collecting hands an answer over once: nothing is left to collect, and no id is waiting.
  EXPECT_TRUE(t.pipe->lateAnswers().empty());
  EXPECT_EQ(t.pipe->lateWaiting(), 0u);

  // The wall clock set on past the time: too late, however little time
  // passed on the steady scale. Set back, the time is further off.
  auto jumped = t.pipe->call("turn/start", Json::object(), now() + 30);
  auto back = t.pipe->call("turn/start", Json::object(), now() + 0.3);
  // Ten seconds back leave about 10.2 of the 0.3 after the call's own wait, so the sleep of 0.4
  // does not use it up.
  clock.shiftWall(-10);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(t.pipe->lateWaiting(), 2u);
  // The 10 undo the step back and the 31 go past the 30 given to jumped, so both times are over.
  clock.shiftWall(10 + 31);
  EXPECT_EQ(t.pipe->lateWaiting(), 0u);
  for (const auto& c : {jumped, back}) {
    EXPECT_TRUE(t.pipe->take(t.answer(R"({"id":")" + c.id + R"(","result":{}})")));
  }
  EXPECT_TRUE(t.pipe->lateAnswers().empty());
}

TEST(CodexPipe, StopEndsWaitsAndClosedInputRefusesWrites) {
  PipeUnderTest t(30);
  // The call's own limit is 30, so ending within 5 seconds shows that stop ended it.
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.pipe->stop();
  });
  auto call = t.pipe->call("thread/read", Json::object());
  stopper.join();
  EXPECT_EQ(call.error.code(), ErrorCode::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // stop lasts: a call made after it is cancelled too, so the test holds even if stop came before
  // the first call.
  EXPECT_EQ(t.pipe->call("thread/read", Json::object()).error.code(), ErrorCode::cancelled);
  t.pipe->closeInput();
  EXPECT_TRUE(t.pipe->write("{}\n").failed());
}

// The system keeps writes to a pipe whole just up to a small size, so for lines this long the
// CodexPipe itself has to keep the writers apart.
TEST(CodexPipe, LinesFromSeveralWritersNeverInterleave) {
  PipeUnderTest t(1);
  constexpr int kWriters = 4, kLines = 100;
  std::vector<std::string> got;
  std::thread server([&] {
    // Reads exactly 4 * 100 = 400 lines, so the thread ends without the pipe being closed. It has
    // to run beside the writers, which would block on a full pipe.
    for (int i = 0; i < kWriters * kLines; ++i) got.push_back(t.next());
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Longer than the pipe holds at once, so writes come in pieces.
      std::string line(100000 + static_cast<std::size_t>(w), static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(t.pipe->write(line + "\n").ok());
    });
  }
  for (auto& w : writers) w.join();
  server.join();
  for (const auto& line : got) {
    ASSERT_GE(line.size(), 2u);
    // The first character that differs from the line's own letter must be the newline at its end;
    // a piece of another writer's line would show up earlier.
    EXPECT_EQ(line.find_first_not_of(line[0]), line.size() - 1);
    // Each letter has its own length: writer 2 sends 100002 times "c" and a newline, 100003 =
    // 100001 + 2. A lost or doubled piece would show here, though the letters still matched.
    EXPECT_EQ(line.size(), 100001u + static_cast<std::size_t>(line[0] - 'a'));
  }
}

}  // namespace
}  // namespace crew
