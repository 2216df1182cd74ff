// The HTTP server in this process with short limits: how requests are
// framed and bounded, the header deadline and the connection bound.
#include "crowd.h"
#include "net.h"
#include "test_util.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = net().server();
    ASSERT_TRUE(server_);
    port_ = server_->bindAnyPort("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_->setHeaderTimeout(headerTimeout_);
    server_->setMaxConnections(4);
    if (maxWaiting_ > 0) server_->setMaxWaiting(maxWaiting_);
    server_->setGate([](const ServerRequest& req, ServerResponse& res) {
      if (req.path != "/refused") return true;
      res.status = 403;
      res.body = "refused\n";
      return false;
    });
    // "/quick" and "/quick-large" are answered by the waiting room's thread.
    server_->setQuick([](std::string_view, std::string_view path) { return path.rfind("/quick", 0) == 0; });
    serving_ = std::thread([this] {
      waitingThread_ = ::gettid();
      server_->serve([this](const ServerRequest& req, ServerResponse& res) { handle(req, res); });
    });
  }
  void TearDown() override {
    release(1000);
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Echoes the body; "/hold" waits for release() first; "/quick" answers
  // with its target, "/quick-large" with a MiB.
  void handle(const ServerRequest& req, ServerResponse& res) {
    std::unique_lock<std::mutex> l(mu_);
    bodies_.push_back(req.body);
    threadIds_.insert(::gettid());
    servedBy_.emplace_back(req.target, ::gettid());
    if (req.path == "/quick") {
      res.body = "quick " + req.target + " " + req.body;
      return;
    }
    if (req.path == "/quick-large") {
      res.body = std::string(1 << 20, 'q');
      return;
    }
    if (req.path == "/hold") {
      ++held_;
      cv_.notify_all();
      cv_.wait(l, [this] { return releases_ > 0; });
      --releases_;
      --held_;
    }
    res.body = req.body;
  }
  void release(int n) {
    std::lock_guard<std::mutex> g(mu_);
    releases_ += n;
    cv_.notify_all();
  }
  int held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_;
  }
  std::set<pid_t> threadIds() {
    std::lock_guard<std::mutex> g(mu_);
    return threadIds_;
  }
  // The thread that served each request so far, by its target.
  std::vector<std::pair<std::string, pid_t>> servedBy() {
    std::lock_guard<std::mutex> g(mu_);
    return servedBy_;
  }

  double headerTimeout_ = 0.5;
  int maxWaiting_ = 0;  // the server's own unless set
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::set<pid_t> threadIds_;  // of the threads that ran the handler
  std::vector<std::pair<std::string, pid_t>> servedBy_;
  std::atomic<pid_t> waitingThread_{0};  // the one that runs serve
  int held_ = 0;
  int releases_ = 0;
};

TEST_F(LoopbackServer, RequestFraming) {
  std::string big(kMaxRequestBody + 1, 'x');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::optional<std::string> handlerBody;  // none: the handler never saw it
    bool staysOpen;
  } cases[] = {
      {"no length", "POST /a HTTP/1.1\r\n\r\n", 200, "", true},
      {"length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello", 2), 200, "hello", true},
      {"compressed",
       "PUT /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip("hello").size()) +
           "\r\n\r\n" + gzip("hello"),
       200, "hello", true},
      {"compressed over the limit",
       "POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip(big).size()) +
           "\r\n\r\n" + gzip(big),
       413, std::nullopt, false},
      {"chunked over the limit", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 65536), 413,
       std::nullopt, false},
      {"tiny chunks past the framing allowance",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(3 << 20, 'x'), 1), 413,
       std::nullopt, false},
      {"declared over the limit",
       "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n", 413, std::nullopt,
       false},
      {"other transfer coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400, std::nullopt, false},
      {"bad length", "POST /a HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400, std::nullopt, false},
      {"two lengths", "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, std::nullopt,
       false},
      // Nothing reads a GET body: what follows it is not taken for a request.
      {"GET with a body", "GET /a HTTP/1.1\r\nContent-Length: 27\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 200, "",
       false},
      {"refused by the gate", "POST /refused HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 403, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::size_t seen = bodies().size();
    RawConn conn(port_);
    conn.send(c.request);  // may be cut off part way
    auto r = conn.reply();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    auto now = bodies();
    if (c.handlerBody) {
      ASSERT_EQ(now.size(), seen + 1) << c.name;
      EXPECT_EQ(now.back(), *c.handlerBody) << c.name;
      EXPECT_EQ(r.body, *c.handlerBody) << c.name;
    } else {
      EXPECT_EQ(now.size(), seen) << c.name;
    }
    if (c.staysOpen) {
      conn.send("GET /next HTTP/1.1\r\n\r\n");
      EXPECT_EQ(conn.reply().status, 200) << c.name;
    } else {
      EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << r.head;
      EXPECT_TRUE(conn.closed()) << c.name;
    }
  }
}

TEST_F(LoopbackServer, HeadersTooLargeAreRefused) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  RawConn conn(port_);
  conn.send("GET /a HTTP/1.1\r\n" + lines + "\r\n");
  EXPECT_EQ(conn.reply().status, 431);
  EXPECT_TRUE(conn.closed());
  EXPECT_TRUE(bodies().empty());
}

TEST_F(LoopbackServer, TrickledHeadersEndAtTheDeadline) {
  RawConn conn(port_);
  conn.send("GET /a HTTP/1.1\r\nX-Slow: ");
  // A byte every 50 ms would pass any per-read limit; the whole header has
  // 0.5 s.
  int sent = 0;
  while (sent < 100 && !conn.readable(0.05)) {
    if (!conn.send("a")) break;
    ++sent;
  }
  EXPECT_LT(sent, 100);
  EXPECT_EQ(conn.reply().status, 408);
  EXPECT_TRUE(conn.closed());
  EXPECT_TRUE(bodies().empty());
}

TEST_F(LoopbackServer, TricklersTakeNoMoreThreadsThanTheBound) {
  int base = threadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    conns.back()->send("GET /a HTTP/1.1\r\nX-Slow: ");
  }
  int most = base;
  for (int round = 0; round < 40; ++round) {
    for (auto& c : conns) c->send("a");
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Four connection threads; a thread whose connection has just ended may
  // not be gone yet.
  EXPECT_LE(most - base, 6);
  for (auto& c : conns) {
    c->reply();
    EXPECT_TRUE(c->closed());
  }
  EXPECT_TRUE(bodies().empty());
}

TEST_F(LoopbackServer, RequestsPastTheBoundWaitForAServedOneToEnd) {
  std::vector<std::unique_ptr<RawConn>> holding;
  for (int i = 0; i < 4; ++i) {
    holding.push_back(std::make_unique<RawConn>(port_));
    holding.back()->send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return held() == 4; }));
  int threads = threadCount();

  RawConn waiting(port_);
  waiting.send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(waiting.readable(0.3));
  EXPECT_EQ(threadCount(), threads);

  // One served connection ends: the waiting one gets its turn.
  release(1);
  int answered = -1;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < holding.size(); ++i) {
      if (holding[i]->readable(0)) answered = static_cast<int>(i);
    }
    return answered >= 0;
  }));
  EXPECT_EQ(holding[static_cast<std::size_t>(answered)]->reply().status, 200);
  EXPECT_EQ(waiting.reply().status, 200);
  release(3);
  for (std::size_t i = 0; i < holding.size(); ++i) {
    if (static_cast<int>(i) != answered) {
      EXPECT_EQ(holding[i]->reply().status, 200);
    }
    EXPECT_TRUE(holding[i]->closed());
  }
}

TEST_F(LoopbackServer, ConnectionsPastTheBoundQueueBeyondAHandful) {
  std::vector<std::unique_ptr<RawConn>> holding;
  for (int i = 0; i < 4; ++i) {
    holding.push_back(std::make_unique<RawConn>(port_));
    holding.back()->send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return held() == 4; }));

  // A burst of new connections (each hook command opens one): every one is
  // taken into the queue at once, none left to retry its handshake.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<std::unique_ptr<Fd>> waiting;
  for (int i = 0; i < 60; ++i) {
    waiting.push_back(std::make_unique<Fd>());
    int fd = waiting.back()->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  auto connected = [&] {
    for (const auto& w : waiting) {
      pollfd p{w->fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, 0) != 1 || ::getsockopt(w->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(eventually(connected, 5));
  for (const auto& w : waiting) {
    std::string req = "GET /queued HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(w->fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }

  release(1000);
  for (auto& h : holding) EXPECT_EQ(h->reply().status, 200);
  int answered = 0;
  for (const auto& w : waiting) {
    std::string got;
    char buf[4096];
    while (true) {
      pollfd p{w->fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) break;
      ssize_t n = ::recv(w->fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
  }
  EXPECT_EQ(answered, 60);
}

TEST_F(LoopbackServer, ThreadsServeOneConnectionAfterAnother) {
  for (int i = 0; i < 20; ++i) {
    RawConn conn(port_);
    conn.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(conn.reply().status, 200);
    EXPECT_TRUE(conn.closed());
  }
  // Never a thread of its own for each: no more than the bound's worth.
  EXPECT_LE(threadIds().size(), 4u);
}

TEST_F(LoopbackServer, KeptAliveConnectionsLastBeyondAHandfulOfRequests) {
  RawConn conn(port_);
  for (int i = 0; i < 300; ++i) {
    conn.send(i % 2 ? "GET /a HTTP/1.1\r\n\r\n" : "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    auto r = conn.reply();
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_EQ(r.head.find("Connection: close"), std::string::npos) << "request " << i;
  }
  EXPECT_FALSE(conn.readable(0.2));
}

TEST_F(LoopbackServer, ContinueGoesOutBeforeTheBodyIsAwaited) {
  RawConn conn(port_);
  conn.send("POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The client sends its body only once it is invited to.
  auto invite = conn.reply(10);
  EXPECT_EQ(invite.status, 100) << invite.head;
  conn.send("hello");
  auto r = conn.reply();
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "hello");
}

TEST_F(LoopbackServer, KeptAliveConnectionsServeLaterRequests) {
  RawConn conn(port_);
  // Two requests in one write.
  conn.send("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\noneGET /b HTTP/1.1\r\n\r\n");
  auto first = conn.reply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(conn.reply().status, 200);
  // A pause longer than the header deadline between requests is no trickle.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  conn.send("POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo");
  auto later = conn.reply();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "two");
}

TEST_F(LoopbackServer, KeptAliveConnectionsLeaveTheirThreadsToOthers) {
  // Twice as many kept-alive clients as threads, taking turns: a thread that
  // stays with its client for the next request must give it up as soon as
  // another request needs it, not when its client's next request comes.
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawConn>(port_));
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round) {
    for (auto& c : clients) {
      c->send("GET /a HTTP/1.1\r\n\r\n");
      ASSERT_EQ(c->reply(5).status, 200) << "round " << round;
    }
  }
  // Eighty requests; half a second each would be a thread kept from them.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  EXPECT_LE(threadIds().size(), 4u);
}

TEST_F(LoopbackServer, QuickRequestsAreAnsweredByTheWaitingThread) {
  // Kept-alive clients taking turns with quick requests start no serving
  // thread: the waiting room's thread answers each.
  int threads = threadCount();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawConn>(port_));
  for (int round = 0; round < 20; ++round) {
    for (auto& c : clients) {
      c->send("GET /quick?round=" + std::to_string(round) + " HTTP/1.1\r\n\r\n");
      auto r = c->reply(5);
      ASSERT_EQ(r.status, 200) << "round " << round;
      ASSERT_EQ(r.body, "quick /quick?round=" + std::to_string(round) + " ") << "round " << round;
    }
  }
  EXPECT_EQ(threadIds(), std::set<pid_t>{waitingThread_.load()});
  EXPECT_EQ(threadCount(), threads);

  // Only what it was told is quick, without a body, goes there; requests
  // sent in one write are answered in their order whichever thread takes
  // each, and the connection then carries on.
  struct Case {
    std::string request;
    std::string body;  // of the reply
    bool waiting;      // answered by the waiting room's thread
  } cases[] = {
      {"GET /quick?a HTTP/1.1\r\nX-Any: 1\r\n\r\n", "quick /quick?a ", true},
      {"GET /a HTTP/1.1\r\n\r\n", "", false},
      {"GET /quick?b HTTP/1.1\r\n\r\n", "quick /quick?b ", true},
      {"POST /quick?c HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "quick /quick?c hi", false},
      {"GET /quick?d HTTP/1.1\r\n\r\n", "quick /quick?d ", true},
      {"GET /%71uick?e HTTP/1.1\r\n\r\n", "quick /%71uick?e ", false},
      {"GET /quick?f HTTP/1.1\r\n\r\n", "quick /quick?f ", true},
  };
  RawConn conn(port_);
  std::string all;
  for (const auto& c : cases) all += c.request;
  conn.send(all);
  for (const auto& c : cases) {
    auto r = conn.reply(5);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  conn.send("GET /quick?after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(conn.reply(5).body, "quick /quick?after ");
  auto served = servedBy();
  for (const auto& c : cases) {
    std::string target = c.request.substr(c.request.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    auto it = std::find_if(served.begin(), served.end(), [&](const auto& s) { return s.first == target; });
    ASSERT_NE(it, served.end()) << target;
    EXPECT_EQ(it->second == waitingThread_.load(), c.waiting) << target;
  }
}

TEST_F(LoopbackServer, AQuickReplyTheClientDoesNotTakeWaitsOnAServingThread) {
  // Forty MiB asked for in one write, and nothing read for a while: the
  // socket takes a few of them at most. The rest waits on a serving thread,
  // not on the waiting room's, which goes on answering everyone else.
  constexpr int kLarge = 40;
  RawConn stuck(port_);
  std::string asks;
  for (int i = 0; i < kLarge; ++i) asks += "GET /quick-large HTTP/1.1\r\n\r\n";
  asks += "GET /quick?last HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(stuck.send(asks));
  ASSERT_TRUE(eventually([&] { return !servedBy().empty(); }));
  for (int i = 0; i < 5; ++i) {
    RawConn other(port_);
    auto start = std::chrono::steady_clock::now();
    other.send("GET /quick?other HTTP/1.1\r\n\r\n");
    auto r = other.reply(10);
    ASSERT_EQ(r.body, "quick /quick?other ") << "request " << i;
    // Generous: only a thread waiting for the stuck client breaks it.
    ASSERT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3) << "request " << i;
  }
  // Every reply arrives whole and in order once the client reads, and the
  // connection ends after the last one, as it asked.
  for (int i = 0; i < kLarge; ++i) {
    auto r = stuck.reply(10);
    ASSERT_EQ(r.status, 200) << "reply " << i;
    ASSERT_EQ(r.body, std::string(1 << 20, 'q')) << "reply " << i;
  }
  EXPECT_EQ(stuck.reply(10).body, "quick /quick?last ");
  EXPECT_TRUE(stuck.closed(5));
}

// A header deadline long enough for clients that never finish a request to
// stay connected through a whole test.
class PatientServer : public LoopbackServer {
 protected:
  PatientServer() { headerTimeout_ = 5; }
};

TEST_F(PatientServer, IdleAndTricklingConnectionsKeepNoOneWaiting) {
  // Both ends of every connection are in this process.
  int idle = 1000;
  int trickling = 100;
  long files = raiseOpenFiles(2 * (idle + trickling) + 256);
  idle = static_cast<int>(std::min<long>(idle, (files - 256) / 2 - trickling));
  ASSERT_GE(idle, 100) << "too few descriptors: " << files;
  int threads = threadCount();
  Crowd crowd(port_, idle, trickling, 0.25);

  // Four requests are served at once here, so holding a thread for each of
  // these would keep every later client waiting for seconds. The bound is
  // generous: only such a lock-out breaks it.
  RawConn kept(port_);
  for (int i = 0; i < 40; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (i % 2) {
      kept.send("GET /a HTTP/1.1\r\n\r\n");
      ASSERT_EQ(kept.reply(3).status, 200) << "request " << i;
    } else {
      RawConn fresh(port_);
      fresh.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
      ASSERT_EQ(fresh.reply(3).status, 200) << "request " << i;
    }
    ASSERT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2) << "request " << i;
  }
  // The crowd is still there, and took no threads: the crowd's own and the
  // bound's worth at most.
  EXPECT_EQ(crowd.ended(), 0);
  EXPECT_LE(threadCount() - threads, 1 + 4);
}

TEST_F(PatientServer, StopClosesTheConnectionsThatWait) {
  RawConn silent(port_), trickling(port_), kept(port_), busy(port_);
  trickling.send("GET /a HTTP/1.1\r\nX-Slow: a");
  kept.send("GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(kept.reply().status, 200);
  busy.send("GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return held() == 1; }));

  auto start = std::chrono::steady_clock::now();
  server_->stop();
  // Closed at once, with nothing said, well before their deadlines.
  for (RawConn* c : {&silent, &trickling, &kept}) EXPECT_TRUE(c->closed(2));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
  // A request being served is answered, and serving then ends.
  release(1);
  EXPECT_EQ(busy.reply().status, 200);
  serving_.join();
}

// Three connections at most wait for their requests.
class SmallWaitingRoom : public PatientServer {
 protected:
  SmallWaitingRoom() { maxWaiting_ = 3; }
};

TEST_F(SmallWaitingRoom, TheConnectionWaitingLongestMakesWay) {
  RawConn first(port_), second(port_);
  RawConn kept(port_);
  kept.send("GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(kept.reply().status, 200);
  // Its thread stays with it for half a second in case its next request
  // comes at once, then hands it back to wait; nothing outside shows the
  // moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));

  // Full: an idle kept-alive connection goes first, though it came last.
  RawConn next(port_);
  next.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(next.reply().status, 200);
  EXPECT_TRUE(kept.closed(2));
  EXPECT_TRUE(next.closed(2));
  EXPECT_FALSE(first.readable(0.2));
  EXPECT_FALSE(second.readable(0));

  // None idle: the one that has waited longest for its request.
  RawConn third(port_);
  RawConn last(port_);
  last.send("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(last.reply().status, 200);
  EXPECT_TRUE(first.closed(2));
  EXPECT_FALSE(second.readable(0.2));
  EXPECT_FALSE(third.readable(0));
  second.send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.reply().status, 200);
}

}  // namespace
}  // namespace crew
