// The program's own HTTP/1.1 client (plain http, direct), against loopback
// servers that answer with exactly the bytes each test scripts.
#include "http_plain.h"
#include "digest.h"
#include "net.h"
#include "test_util.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One accepted connection, as a script sees it.
class Peer {
 public:
  Peer(int fd, int index, const std::atomic<bool>& stopping) : fd_(fd), index_(index), stopping_(stopping) {}
  int index() const { return index_; }  // 0 for the server's first connection
  int fd() const { return fd_; }

  // Reads one request (line, headers and a Content-Length body); false when
  // the client closed first.
  bool readRequest(std::string* text = nullptr) {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string head = buf_.substr(0, end + 4);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 17));
        }
        if (buf_.size() >= end + 4 + length) {
          if (text) *text = buf_.substr(0, end + 4 + length);
          buf_.erase(0, end + 4 + length);
          return true;
        }
      }
      if (!more()) return false;
    }
  }
  void send(std::string_view bytes) { sendAll(fd_, bytes); }
  // A byte at a time, so that every boundary of the reply falls between reads.
  void trickle(std::string_view bytes) {
    for (char c : bytes) {
      send(std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Waits until the client closes or the server stops.
  void hold() {
    while (more()) {
    }
  }

 private:
  bool more() {
    char b[4096];
    for (;;) {
      if (stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(n));
      return true;
    }
  }
  int fd_;
  int index_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

// A loopback server that runs the script on every connection it accepts,
// each on a thread of its own; the connection closes when the script ends.
class ScriptServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptServer(Script script, int family = AF_INET)
      : script_(std::move(script)), server_([this](int fd, int index) { run(fd, index); }, family) {}
  ~ScriptServer() { server_.stop(); }
  bool ok() const { return server_.ok(); }
  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  int connections() const { return server_.connections(); }

 private:
  void run(int fd, int index) {
    Peer peer(fd, index, server_.stopping());
    script_(peer);
  }
  Script script_;
  LoopbackServer server_;
};

// A server that answers every request on a connection with the same bytes,
// and records the requests.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> requests;
  void add(std::string r) {
    std::lock_guard<std::mutex> g(mu);
    requests.push_back(std::move(r));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return requests;
  }
};

ScriptServer::Script answerAll(std::string reply, Recorder* rec = nullptr) {
  return [reply, rec](Peer& p) {
    std::string req;
    while (p.readRequest(&req)) {
      if (rec) rec->add(req);
      p.send(reply);
    }
  };
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = 20;
  return r;
}

// A reply's failure as its code and message, to check both at once.
using Failure = std::pair<ErrorCode, std::string>;
Failure failure(const HttpResponse& r) { return {r.error.code(), r.error.message()}; }

TEST(PlainHttp, ReplyFramings) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    int status;
    std::string body;
    bool kept;  // the connection serves the next request
  };
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: one\r\n\r\nhello", 200, "hello", true},
      {"length of zero", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", true},
      {"chunked with extensions and trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\nA\r\n, world..!\r\n"
       "0\r\nX-Trailer: t\r\nX-More: u\r\n\r\n",
       200, "hello, world..!", true},
      {"chunked, upper-case size, no trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 200,
       "abcdefghijklmnopqrstuvwxyz", true},
      {"to the end of the connection", "GET", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil it closes", 200,
       "until it closes", false},
      {"HTTP/1.0 without a length", "GET", "HTTP/1.0 200 OK\r\n\r\nold", 200, "old", false},
      {"HTTP/1.0 kept alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", true},
      {"server closes after it", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", false},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, "", true},
      {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"304 with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", 304, "", true},
      {"interim replies first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew",
       201, "new", true},
      {"bare line feeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\nlf", 200, "lf", true},
      {"error status with a body", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope", true},
      {"no reason phrase", "GET", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", 200, "x", true},
  };
  for (const Case& c : cases) {
    for (bool slow : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (slow ? ", a byte at a time" : ""));
      bool closes = !c.kept;
      ScriptServer server([&](Peer& p) {
        while (p.readRequest()) {
          slow ? p.trickle(c.reply) : p.send(c.reply);
          if (closes) return;
        }
      });
      for (int i = 0; i < 2; ++i) {
        HttpRequest req = get(server.url("/x"));
        req.method = c.method;
        if (c.method == "POST") req.body = "data";
        HttpResponse r = net().send(req);
        EXPECT_TRUE(r.ok()) << r.error.message();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
      }
      EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
    }
  }
  // Headers keep their order and case; lookups ignore case.
  ScriptServer server(
      answerAll("HTTP/1.1 200 OK\r\nX-B:  spaced \r\nSet-Thing: 1\r\nset-thing: 2\r\nContent-Length: 0\r\n\r\n"));
  HttpResponse r = net().send(get(server.url()));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.header("x-b"), "spaced");
  EXPECT_EQ(r.headers, (Headers{{"X-B", "spaced"}, {"Set-Thing", "1"}, {"set-thing", "2"}, {"Content-Length", "0"}}));
}

TEST(PlainHttp, BadRepliesAreClearErrors) {
  struct Case {
    const char* name;
    std::string reply;  // then the connection closes
    std::string error;
    ErrorCode code = ErrorCode::parse;
  };
  const ErrorCode lost = ErrorCode::io;
  const Case cases[] = {
      {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "bad reply: status line"},
      {"HTTP/2 line", "HTTP/2 200\r\n\r\n", "bad reply: status line"},
      {"letters in the status", "HTTP/1.1 2x0 OK\r\n\r\n", "bad reply: status line"},
      {"status run on", "HTTP/1.1 2000 OK\r\n\r\n", "bad reply: status line"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "bad reply: header line"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\n\r\n", "bad reply: header line"},
      {"length no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "bad reply: Content-Length"},
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "bad reply: Content-Length"},
      {"chunk size no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad reply: chunk size"},
      {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "bad reply: chunk size"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "bad reply: chunk end"},
      {"closed before any reply", "", "read failed: connection closed early", lost},
      {"closed within the headers", "HTTP/1.1 200 OK\r\nContent-Le", "read failed: connection closed early", lost},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "read failed: connection closed early",
       lost},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "read failed: connection closed early", lost},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "read failed: connection closed early", lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](Peer& p) {
      if (p.readRequest()) p.send(c.reply);
    });
    HttpResponse r = net().send(get(server.url()));
    EXPECT_EQ(failure(r), Failure(c.code, c.error));
    EXPECT_EQ(r.body, "");
    // A fresh connection that fails is not tried again.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(PlainHttp, HeadersTooLargeAreBounded) {
  std::atomic<std::size_t> sent{0};
  ScriptServer server([&](Peer& p) {
    if (!p.readRequest()) return;
    p.send("HTTP/1.1 200 OK\r\n");
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Endless headers: the client must give up, not keep reading.
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = ::send(p.fd(), line.data(), line.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  HttpResponse r = net().send(get(server.url()));
  EXPECT_EQ(failure(r), Failure(ErrorCode::parse, "reply headers larger than 65536 bytes"));
  EXPECT_LT(sent.load(), 100000u * 1012u);
  // A single line that never ends is the same.
  ScriptServer oneLine([&](Peer& p) {
    if (!p.readRequest()) return;
    p.send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'x'));
    p.hold();
  });
  EXPECT_EQ(net().send(get(oneLine.url())).error.message(), "reply headers larger than 65536 bytes");
  // Headers just under the limit are fine.
  std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
  std::string tail = "\r\nContent-Length: 1\r\n\r\n";
  head += std::string(kMaxReplyHead - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(head.size(), kMaxReplyHead);
  ScriptServer under(answerAll(head + "!"));
  HttpResponse ok = net().send(get(under.url()));
  EXPECT_TRUE(ok.ok()) << ok.error.message();
  EXPECT_EQ(ok.body, "!");
}

TEST(PlainHttp, BodyLargerThanTheLimitIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
  };
  std::string eleven = "hello world";
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + eleven},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\n" + eleven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](Peer& p) {
      if (p.readRequest()) p.send(c.reply);
    });
    for (bool streamed : {false, true}) {
      HttpRequest req = get(server.url());
      req.maxBody = 10;
      std::string handed;
      if (streamed) {
        req.onBody = [&](std::string_view s) {
          handed += s;
          return true;
        };
      }
      HttpResponse r = net().send(req);
      EXPECT_EQ(failure(r), Failure(ErrorCode::parse, "reply body larger than 10 bytes"));
      EXPECT_EQ(r.body, "");
      EXPECT_LE(handed.size(), 10u);
      EXPECT_EQ(r.status, 200);
      // Exactly at the limit is whole.
      req.maxBody = 11;
      handed.clear();
      r = net().send(req);
      EXPECT_TRUE(r.ok()) << r.error.message();
      EXPECT_EQ(streamed ? handed : r.body, eleven);
    }
  }
}

TEST(PlainHttp, StreamsPiecesAsTheyArrive) {
  // The second piece is sent only once the first has been handed over:
  // a client that waited for the whole body would wait for ever.
  std::mutex mu;
  std::condition_variable cv;
  bool first = false;
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "to the end");
    first = false;
    ScriptServer server([&](Peer& p) {
      if (!p.readRequest()) return;
      p.send(chunked ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "d\r\ndata: first\n\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: first\n\n");
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return first; })) return;
      l.unlock();
      p.send(chunked ? "e\r\ndata: second\n\n\r\n0\r\n\r\n" : "data: second\n\n");
    });
    HttpRequest req = get(server.url("/mcp?listen=1"));
    req.timeout = 0;
    req.reuse = false;
    std::vector<std::pair<int, std::string>> heads;
    std::string got;
    req.onHead = [&](int status, const Headers& h) {
      EXPECT_TRUE(got.empty());
      heads.emplace_back(status, headerValue(h, "content-type"));
    };
    req.onBody = [&](std::string_view s) {
      got += s;
      if (got == "data: first\n\n") {
        std::lock_guard<std::mutex> g(mu);
        first = true;
        cv.notify_all();
      }
      return true;
    };
    HttpResponse r = net().send(req);
    EXPECT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(got, "data: first\n\ndata: second\n\n");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(heads, (std::vector<std::pair<int, std::string>>{{200, "text/event-stream"}}));
  }
  // false from onBody ends the request.
  ScriptServer endless([](Peer& p) {
    if (!p.readRequest()) return;
    p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 1000; ++i) {
      if (::send(p.fd(), "2\r\nx\n\r\n", 7, MSG_NOSIGNAL) != 7) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  HttpRequest req = get(endless.url());
  int calls = 0;
  req.onBody = [&](std::string_view) { return ++calls < 3; };
  HttpResponse r = net().send(req);
  EXPECT_EQ(failure(r), Failure(ErrorCode::cancelled, "stopped"));
  EXPECT_EQ(calls, 3);
}

TEST(PlainHttp, TimeoutsAndCancel) {
  // Reads the request, then says nothing.
  ScriptServer silent([](Peer& p) { p.hold(); });
  // Sends a byte of the body every 50 ms, for ever.
  ScriptServer dripping([](Peer& p) {
    if (!p.readRequest()) return;
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 2000; ++i) {
      if (::send(p.fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  HttpRequest req = get(silent.url());
  req.timeout = 0;
  req.readTimeout = 0.3;
  auto t0 = Clock::now();
  EXPECT_EQ(failure(net().send(req)), Failure(ErrorCode::timeout, "read timed out"));
  EXPECT_LT(secondsSince(t0), 10);

  // The whole request is held to its own limit, even while bytes keep coming.
  req = get(dripping.url());
  req.timeout = 0.5;
  req.readTimeout = 5;
  t0 = Clock::now();
  HttpResponse r = net().send(req);
  EXPECT_EQ(failure(r), Failure(ErrorCode::timeout, "timeout"));
  EXPECT_EQ(r.body, "");
  EXPECT_LT(secondsSince(t0), 10);

  // Canceled from another thread while it waits for a reply, and while a
  // streamed body comes in.
  for (const ScriptServer* server : {&silent, &dripping}) {
    HttpRequest c = get(server->url());
    c.timeout = 0;
    c.cancel = std::make_shared<Cancel>();
    if (server == &dripping) c.onBody = [](std::string_view) { return true; };
    std::thread canceler([cancel = c.cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel->cancel();
    });
    t0 = Clock::now();
    EXPECT_EQ(failure(net().send(c)), Failure(ErrorCode::cancelled, "canceled"));
    EXPECT_LT(secondsSince(t0), 10);
    canceler.join();
  }

  // Canceled before it starts: no connection is made.
  ScriptServer untouched(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  HttpRequest early = get(untouched.url());
  early.cancel = std::make_shared<Cancel>();
  early.cancel->cancel();
  EXPECT_EQ(failure(net().send(early)), Failure(ErrorCode::cancelled, "canceled"));
  EXPECT_EQ(untouched.connections(), 0);
}

TEST(PlainHttp, ConnectFailures) {
  int port;
  {
    ScriptServer gone([](Peer&) {});
    port = gone.port();
  }
  HttpResponse r = net().send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(failure(r), Failure(ErrorCode::connect, "could not connect"));
  EXPECT_EQ(r.status, 0);
}

TEST(PlainHttp, AddressesAndNames) {
  ScriptServer v6(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"), AF_INET6);
  if (v6.ok()) {
    HttpResponse r = net().send(get(v6.url()));
    EXPECT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.body, "v6");
  }
  // localhost may name ::1 first; the server listens on 127.0.0.1 only.
  Recorder rec;
  ScriptServer v4(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv4", &rec));
  HttpResponse r = net().send(get("http://localhost:" + std::to_string(v4.port()) + "/n"));
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.body, "v4");
  ASSERT_EQ(rec.all().size(), 1u);
  EXPECT_NE(rec.all()[0].find("\r\nHost: localhost:" + std::to_string(v4.port()) + "\r\n"), std::string::npos);
}

TEST(PlainHttp, RequestsAsSent) {
  Recorder rec;
  ScriptServer server(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &rec));
  std::string hostPort = "127.0.0.1:" + std::to_string(server.port());

  HttpRequest a = get(server.url("/p/q?x=1&y=%20"));
  a.headers = {{"Authorization", "Bearer t"}};
  HttpRequest b = get(server.url());
  b.method = "POST";
  b.body = "{\"k\":1}";
  b.headers = {{"Content-Type", "application/json"}, {"Content-Length", "999"}, {"Connection", "upgrade"}};
  HttpRequest c = get(server.url("/empty"));
  c.method = "POST";
  c.reuse = false;
  HttpRequest d = get(server.url("/bytes"));
  d.method = "PUT";
  d.body = std::string("\0\x01", 2);
  d.headers = {{"Host", "david.inside.example"}, {"Accept", "text/event-stream"}};
  for (auto* req : {&a, &b, &c, &d}) {
    HttpResponse r = net().send(*req);
    EXPECT_TRUE(r.ok()) << r.error.message();
  }
  auto got = rec.all();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0],
            "GET /p/q?x=1&y=%20 HTTP/1.1\r\nHost: " + hostPort + "\r\nAuthorization: Bearer t\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(got[1], "POST / HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nContent-Type: application/json\r\nAccept: */*\r\nContent-Length: 7\r\n\r\n{\"k\":1}");
  EXPECT_EQ(got[2], "POST /empty HTTP/1.1\r\nHost: " + hostPort +
                        "\r\nAccept: */*\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got[3],
            "PUT /bytes HTTP/1.1\r\nHost: david.inside.example\r\nAccept: text/event-stream\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\n" +
                std::string("\0\x01", 2));

  // Nothing goes out for a header that would end its line early, or a
  // method that is no method.
  HttpRequest bad = get(server.url());
  bad.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_EQ(failure(net().send(bad)), Failure(ErrorCode::invalid, "invalid request header"));
  bad.headers = {{"Bad Name", "1"}};
  EXPECT_EQ(net().send(bad).error.message(), "invalid request header");
  bad.headers.clear();
  bad.method = "GET /x HTTP/1.1\r\n";
  EXPECT_EQ(failure(net().send(bad)), Failure(ErrorCode::invalid, "invalid request method"));
  EXPECT_EQ(rec.all().size(), 4u);
  EXPECT_EQ(failure(net().send(get("ftp://127.0.0.1/"))),
            Failure(ErrorCode::invalid, "unsupported URL: ftp://127.0.0.1/"));
}

// The client's sockets to port, by their descriptors in this process.
std::vector<int> socketsTo(int port) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port) == port) out.push_back(fd);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(PlainHttp, KeptConnections) {
  Recorder rec;
  ScriptServer server(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &rec));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net().send(get(server.url())).ok());
  EXPECT_EQ(server.connections(), 1);
  // The kept socket: no delayed small writes, and not inherited by programs
  // this one starts.
  auto kept = socketsTo(server.port());
  ASSERT_EQ(kept.size(), 1u);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(kept[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  EXPECT_TRUE(::fcntl(kept[0], F_GETFD) & FD_CLOEXEC);
  // Without reuse, a connection of its own that is closed at the end.
  HttpRequest once = get(server.url());
  once.reuse = false;
  EXPECT_TRUE(net().send(once).ok());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(socketsTo(server.port()).size(), 1u);

  // At most four idle connections: a fifth origin pushes out the oldest.
  std::vector<std::unique_ptr<ScriptServer>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<ScriptServer>(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    EXPECT_TRUE(net().send(get(others.back()->url())).ok());
  }
  EXPECT_TRUE(socketsTo(server.port()).empty());
  EXPECT_TRUE(net().send(get(server.url())).ok());
  EXPECT_EQ(server.connections(), 3);
  EXPECT_TRUE(net().send(get(others.back()->url())).ok());
  EXPECT_EQ(others.back()->connections(), 1);
}

TEST(PlainHttp, KeptConnectionClosedMeanwhile) {
  // The server closes each connection after its first request, without a
  // word.
  ScriptServer closesAfterOne([](Peer& p) {
    if (p.readRequest()) p.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  });
  // The second request on a connection finds it closed only once sent: one
  // more try on a fresh connection.
  std::atomic<int> seen{0};
  ScriptServer dropsSecond([&](Peer& p) {
    for (int n = 0; p.readRequest(); ++n) {
      ++seen;
      if (n == 1) return;  // closed with nothing of a reply
      p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  EXPECT_TRUE(net().send(get(dropsSecond.url())).ok());
  HttpRequest post = get(dropsSecond.url());
  post.method = "POST";
  post.body = "once";
  HttpResponse r = net().send(post);
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(dropsSecond.connections(), 2);
  EXPECT_EQ(seen.load(), 3);

  // Part of a reply came: that is the reply's failure, not tried again.
  seen = 0;
  ScriptServer cutsSecond([&](Peer& p) {
    for (int n = 0; p.readRequest(); ++n) {
      ++seen;
      p.send(n == 1 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (n == 1) return;
    }
  });
  EXPECT_TRUE(net().send(get(cutsSecond.url())).ok());
  EXPECT_EQ(net().send(get(cutsSecond.url())).error.message(), "read failed: connection closed early");
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(cutsSecond.connections(), 1);

  // Found closed when taken from the pool (or, if the close is not there
  // yet, once sent): a fresh connection answers either way.
  EXPECT_TRUE(net().send(get(closesAfterOne.url())).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpResponse again = net().send(get(closesAfterOne.url()));
  EXPECT_TRUE(again.ok()) << again.error.message();
  EXPECT_EQ(again.body, "1");
  EXPECT_EQ(closesAfterOne.connections(), 2);
}

TEST(PlainHttp, APeerGoneMidRequestIsAnError) {
  // SIGPIPE at its default, as in a program that does not ignore it: the
  // request fails, the process goes on.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  ScriptServer rude([](Peer& p) {
    char b[16];
    ::recv(p.fd(), b, sizeof b, 0);
    linger l{1, 0};
    ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  HttpRequest req = get(rude.url());
  req.method = "POST";
  req.body = std::string(32 << 20, 'x');
  HttpResponse r = net().send(req);
  std::signal(SIGPIPE, old);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.code(), ErrorCode::io);
  EXPECT_TRUE(r.error.message() == "write failed" || r.error.message() == "read failed") << r.error.message();
}

// A file of the given bytes, or of the size with nothing written (sparse).
std::string makeFile(const TempDir& dir, const std::string& name, const std::string& bytes, off_t size = -1) {
  std::string path = dir / name;
  writeText(path, bytes);
  if (size >= 0 && ::truncate(path.c_str(), size) != 0) ADD_FAILURE() << "truncate " << path;
  return path;
}

// Both clients take a body from a file: the program's own for plain http,
// the module's for https and proxies.
using Sender = std::function<HttpResponse(const HttpRequest&)>;
const std::vector<std::pair<const char*, Sender>>& senders() {
  static const std::vector<std::pair<const char*, Sender>> all = {
      {"plain", [](const HttpRequest& r) { return net().send(r); }},
      {"module", [](const HttpRequest& r) { return kelvra_net_module()->send(r); }},
  };
  return all;
}

TEST(FileBodies, SentFromTheOffsetWithTheDeclaredLengthAndCounted) {
  TempDir dir;
  std::mt19937 gen(11);
  std::string bytes(3 * 1024 * 1024 + 777, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  std::string path = makeFile(dir, "data.bin", bytes);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Recorder rec;
  ScriptServer server(answerAll("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", &rec));
  const std::int64_t offset = 1000, length = static_cast<std::int64_t>(bytes.size()) - 1000 - 5;
  for (const auto& [name, send] : senders()) {
    SCOPED_TRACE(name);
    HttpRequest req = get(server.url("/store/x"));
    req.method = "PUT";
    std::vector<std::size_t> pieces;
    req.bodyFile = FileBody{fd, offset, length, [&pieces](std::size_t n) { pieces.push_back(n); }};
    HttpResponse r = send(req);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "ok");
    std::string got = rec.all().back();
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = got.substr(0, end + 2);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << head;
    EXPECT_TRUE(got.substr(end + 4) == bytes.substr(offset, static_cast<std::size_t>(length)));
    // Progress comes piece by piece as the file is read, never all at once.
    std::int64_t sum = 0;
    for (std::size_t n : pieces) sum += static_cast<std::int64_t>(n);
    EXPECT_EQ(sum, length);
    EXPECT_GT(pieces.size(), 4u);
    EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), 256u * 1024);

    // A file shorter than the declared length fails the request: no cut
    // body passes for a whole one.
    req.bodyFile->offset = static_cast<std::int64_t>(bytes.size()) - 10;
    req.bodyFile->length = 100;
    EXPECT_EQ(failure(send(req)), Failure(ErrorCode::io, "the file ended before the declared length"));
    // Two bodies, or a file body that cannot be one, go nowhere.
    std::size_t before = rec.all().size();
    HttpRequest two = get(server.url());
    two.method = "PUT";
    two.body = "x";
    two.bodyFile = FileBody{fd, 0, 1, {}};
    EXPECT_EQ(failure(send(two)), Failure(ErrorCode::invalid, "a request with two bodies"));
    two.body.reset();
    two.bodyFile->fd = -1;
    EXPECT_EQ(failure(send(two)), Failure(ErrorCode::invalid, "invalid file body"));
    EXPECT_EQ(rec.all().size(), before);
  }
  ::close(fd);
}

TEST(FileBodies, AnAnswerBeforeTheWholeBodyIsTheReply) {
  // Far more than the connection's buffers take: the server has to read the
  // body for it to go out whole.
  TempDir dir;
  std::string path = makeFile(dir, "big.bin", "", 256 << 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 21\r\n\r\n{\"message\":\"expired\"}";
  // Answers on the head alone, then neither reads nor closes; or closes with
  // the body unread.
  ScriptServer holding([&](Peer& p) {
    char b[4096];
    ::recv(p.fd(), b, sizeof b, 0);
    p.send(refusal);
    p.hold();
  });
  ScriptServer closing([&](Peer& p) {
    char b[4096];
    ::recv(p.fd(), b, sizeof b, 0);
    p.send(refusal);
  });
  for (const ScriptServer* server : {&holding, &closing}) {
    SCOPED_TRACE(server == &holding ? "holding" : "closing");
    HttpRequest req = get(server->url());
    req.method = "PUT";
    req.timeout = 10;
    std::int64_t read = 0;
    req.bodyFile = FileBody{fd, 0, 256 << 20, [&read](std::size_t n) { read += static_cast<std::int64_t>(n); }};
    HttpResponse r = net().send(req);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"message\":\"expired\"}");
    EXPECT_LT(read, 256 << 20);
  }
  ::close(fd);
}

TEST(FileBodies, AStalledBodyEndsByCancelOrTheWriteLimit) {
  TempDir dir;
  std::string path = makeFile(dir, "big.bin", "", 256 << 20);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Takes the head and reads nothing more until the client goes.
  ScriptServer stuck([](Peer& p) {
    char b[1024];
    ::recv(p.fd(), b, sizeof b, 0);
    // (A client that gives up with its send buffer full cannot tell.)
    for (int i = 0; i < 60; ++i) {
      pollfd w{p.fd(), POLLRDHUP, 0};
      if (::poll(&w, 1, 50) > 0) return;
    }
  });
  HttpRequest req = get(stuck.url());
  req.method = "PUT";
  req.timeout = 0;
  req.bodyFile = FileBody{fd, 0, 256 << 20, {}};
  req.writeTimeout = 0.3;
  auto t0 = Clock::now();
  EXPECT_EQ(failure(net().send(req)), Failure(ErrorCode::timeout, "write timed out"));
  EXPECT_LT(secondsSince(t0), 10);
  // Without a write limit it waits until cancelled, in either client.
  req.writeTimeout = 0;
  for (const auto& [name, send] : senders()) {
    SCOPED_TRACE(name);
    req.cancel = std::make_shared<Cancel>();
    std::thread canceler([cancel = req.cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel->cancel();
    });
    t0 = Clock::now();
    EXPECT_EQ(failure(send(req)), Failure(ErrorCode::cancelled, "canceled"));
    EXPECT_LT(secondsSince(t0), 10);
    canceler.join();
  }
  ::close(fd);
}

TEST(PlainHttp, ProxiedRequestsGoThroughTheModule) {
  // httplib asks a proxy for the absolute URL; this client never would.
  Recorder rec;
  ScriptServer proxy(answerAll("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied", &rec));
  const char* saved = std::getenv("http_proxy");
  std::string keep = saved ? saved : "";
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpResponse r = net().send(get("http://team.example/api"));
  saved ? ::setenv("http_proxy", keep.c_str(), 1) : ::unsetenv("http_proxy");
  EXPECT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.body, "proxied");
  ASSERT_EQ(rec.all().size(), 1u);
  EXPECT_EQ(rec.all()[0].rfind("GET http://team.example", 0), 0u) << rec.all()[0];
}

TEST(ModuleHttp, FailureCodes) {
  // https, and http through a proxy, go through the module even on
  // loopback: what the HTTP and TLS libraries report comes back with the
  // code of its kind.
  int gonePort;
  {
    ScriptServer gone([](Peer&) {});
    gonePort = gone.port();
  }
  // Answers in plain text before any handshake.
  ScriptServer plain([](Peer& p) { p.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); });
  // A proxy that takes the request and says nothing.
  ScriptServer silent([](Peer& p) { p.hold(); });
  auto https = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    double readTimeout;
    bool cancel;
    Failure want;
  };
  const std::string proxied = "http://team.example/";
  const Case cases[] = {
      {"refused", https(gonePort), 20, 5, false, {ErrorCode::connect, "could not connect"}},
      {"no TLS", https(plain.port()), 20, 5, false, {ErrorCode::tls, "TLS connection failed"}},
      {"silent past the read limit", proxied, 20, 0.3, false, {ErrorCode::timeout, "read failed or timed out"}},
      {"whole request limit", proxied, 0.3, 5, false, {ErrorCode::timeout, "timeout"}},
      {"cancelled", proxied, 0, 5, true, {ErrorCode::cancelled, "canceled"}},
  };
  const char* saved = std::getenv("http_proxy");
  std::string keep = saved ? saved : "";
  ::setenv("http_proxy", silent.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get(c.url);
    req.timeout = c.timeout;
    req.readTimeout = c.readTimeout;
    std::thread canceler;
    if (c.cancel) {
      req.cancel = std::make_shared<Cancel>();
      canceler = std::thread([cancel = req.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->cancel();
      });
    }
    HttpResponse r = net().send(req);
    if (canceler.joinable()) canceler.join();
    EXPECT_EQ(failure(r), c.want);
    EXPECT_EQ(r.body, "");
  }
  saved ? ::setenv("http_proxy", keep.c_str(), 1) : ::unsetenv("http_proxy");
}

TEST(ModuleHttp, KeptConnectionsThatHaveSomethingToReadAreNotUsedAgain) {
  // Through the module (here as a proxy, which it serves). A server that
  // closes a kept-alive connection as it idles sends, over TLS, a closing
  // alert: bytes where the next reply would come. Such a connection is left
  // for a new one; a connection that is quiet serves the next request.
  std::atomic<int> seen{0};
  ScriptServer stray([&](Peer& p) {
    for (int n = 0; p.readRequest(); ++n) {
      ++seen;
      p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Later, as the connection idles.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.send("\x15\x03\x03");
    }
  });
  ScriptServer quiet([&](Peer& p) {
    while (p.readRequest()) p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // A reply cut short is the reply's failure, not tried again.
  ScriptServer cutsSecond([&](Peer& p) {
    for (int n = 0; p.readRequest(); ++n) {
      ++seen;
      p.send(n == 1 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (n == 1) return;
    }
  });
  const char* saved = std::getenv("http_proxy");
  std::string keep = saved ? saved : "";
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string proxied = "http://team.example/";

  ::setenv("http_proxy", stray.url().c_str(), 1);
  for (int i = 0; i < 3; ++i) {
    HttpRequest post = get(proxied);
    post.method = "POST";
    post.body = "once";
    HttpResponse r = net().send(post);
    EXPECT_TRUE(r.ok()) << i << ": " << r.error.message();
    EXPECT_EQ(r.body, "ok");
    // Lets the stray bytes arrive before the next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stray.connections(), 3);
  EXPECT_EQ(seen.load(), 3);

  ::setenv("http_proxy", quiet.url().c_str(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(net().send(get(proxied)).ok());
  EXPECT_EQ(quiet.connections(), 1);

  seen = 0;
  ::setenv("http_proxy", cutsSecond.url().c_str(), 1);
  EXPECT_TRUE(net().send(get(proxied)).ok());
  EXPECT_FALSE(net().send(get(proxied)).ok());
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(cutsSecond.connections(), 1);
  saved ? ::setenv("http_proxy", keep.c_str(), 1) : ::unsetenv("http_proxy");
}

std::string opensslSha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

TEST(Sha256, KnownDigestsAndOpenSsl) {
  EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hexLower(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Every length around the block and padding boundaries, bytes of all values.
  std::mt19937 gen(7);
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    EXPECT_EQ(sha256(data), opensslSha256(data)) << n;
  }
  EXPECT_EQ(net().sha256("abc"), sha256("abc"));
}

}  // namespace
}  // namespace crew
