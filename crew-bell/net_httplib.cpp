// The network module: HTTP client and server on cpp-httplib, crypto on
// OpenSSL. Built into libkelvra-net.so, or linked directly into programs that
// do not care about start-up time.
#include "net.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace crew {
namespace {

using Clock = std::chrono::steady_clock;

void setTimeout(httplib::ClientImpl& c, void (httplib::ClientImpl::*set)(time_t, time_t), double s) {
  if (s <= 0) s = 3600 * 24 * 365;
  auto sec = static_cast<time_t>(s);
  auto usec = static_cast<time_t>((s - static_cast<double>(sec)) * 1e6);
  (c.*set)(sec, usec);
}

// Idle keep-alive connections, at most as many as the request that gives one
// back says, each dropped after 90 seconds.
class Pool {
 public:
  std::unique_ptr<httplib::ClientImpl> take(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    expire();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->key == key) {
        auto c = std::move(it->client);
        idle_.erase(it);
        return c;
      }
    }
    return nullptr;
  }
  void give(const std::string& key, std::unique_ptr<httplib::ClientImpl> c, std::size_t keep) {
    std::lock_guard<std::mutex> g(mu_);
    expire();
    while (!idle_.empty() && idle_.size() >= keep) idle_.erase(idle_.begin());
    if (keep > 0) idle_.push_back({key, std::move(c), Clock::now()});
  }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<httplib::ClientImpl> client;
    Clock::time_point since;
  };
  void expire() {
    auto limit = Clock::now() - std::chrono::seconds(90);
    std::erase_if(idle_, [&](const Entry& e) { return e.since < limit; });
  }
  std::mutex mu_;
  std::vector<Entry> idle_;
};

// Ends a request that runs past its overall limit.
class Watchdog {
 public:
  Watchdog(double seconds, std::function<void()> fire) {
    if (seconds <= 0) return;
    thread_ = std::thread([this, seconds, fire = std::move(fire)] {
      std::unique_lock<std::mutex> l(mu_);
      if (!cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        fired_ = true;
        l.unlock();
        fire();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

void closeOnExec(socket_t sock) {
  int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

// Milliseconds for poll(2), at least 0 and never more than a day.
int pollMillis(double seconds) {
  if (seconds <= 0) return 0;
  if (seconds > 86400) return 86400 * 1000;
  return static_cast<int>(seconds * 1000 + 0.999);
}

// Waits until fd is ready for events; false on time-out or error. A readable
// stopFd (when given) ends the wait early, also with false.
bool waitFor(int fd, short events, double seconds, int stopFd = -1) {
  // The clock is read only when a signal cuts the wait short: on some
  // virtual machines every reading is a system call.
  int millis = pollMillis(seconds);
  std::optional<Clock::time_point> until;
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, millis);
    if (n < 0 && errno == EINTR) {
      if (!until)
        until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      millis = pollMillis(std::chrono::duration<double>(*until - Clock::now()).count());
      continue;
    }
    if (n <= 0) return false;
    if (stopFd >= 0 && p[1].revents) return false;
    return p[0].revents != 0;
  }
}

// Most bytes of a request's line and headers together; a client that sends
// more is answered 431 and cut off, so endless header lines fill no memory.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Bytes read for one body, chunk framing included: what httplib buffers
// while it decodes stays bounded even for a body it reads by itself.
constexpr std::size_t kMaxBodyBytesRead = kMaxRequestBody + kMaxRequestBody / 8;

// Requests one kept-alive connection may carry. Only a bound against a
// client that never lets go: closing after a handful would make busy clients
// connect again and again.
constexpr int kKeepAliveRequests = 100000;

struct Timing {
  double header = 10;        // the request line and headers, all of them
  double bodyRead = 10;      // longest wait for the next body bytes
  double write = 60;         // longest wait to send more of a reply
  double keepAliveIdle = 5;  // between the requests of a kept-alive connection
  int keepAliveCount = kKeepAliveRequests;
  double threadIdle = 30;  // a served connection's thread waits this long for the next one
};

// Reply bytes gathered before they are sent: a reply's head and a body that
// fit go out in one segment together.
constexpr std::size_t kOutBuffer = 64 * 1024;

// One accepted connection, read and written by httplib through this stream.
// Its waits put one deadline on the whole of a request's line and headers
// (per-read time-outs would let a client trickle them in for ever) and its
// counts bound what the headers and a body may bring in.
class Conn : public httplib::Stream {
 public:
  enum class Trouble { None, HeaderTimeout, HeaderTooLarge, BodyTooLarge, Stopped, Failed };

  Conn(int sock, int stopFd, const Timing& timing) : sock_(sock), stopFd_(stopFd), timing_(timing) {}

  // Before each request: its line and headers must be in by the deadline.
  void startRequest() {
    inHeaders_ = true;
    // Set when the first wait begins (see readWait): a request whose bytes
    // are all there never needs it.
    deadline_.reset();
    counted_ = 0;
    trouble_ = Trouble::None;
    reachedBody_ = false;
    declaredBody_ = false;
    bodyRead_ = false;
    close_ = false;
    answer_.reset();
  }
  // Once the headers are in; from here on reads count towards the body.
  void startBody(bool declared) {
    inHeaders_ = false;
    counted_ = 0;
    reachedBody_ = true;
    declaredBody_ = declared;
  }
  // The request is answered here without its body being read.
  void answerEarly(ServerResponse res) {
    answer_ = std::move(res);
    close_ = true;
  }
  std::optional<ServerResponse> takeAnswer() {
    auto a = std::move(answer_);
    answer_.reset();
    return a;
  }
  void bodyWasRead() { bodyRead_ = true; }
  bool headersRead() const { return reachedBody_; }
  void closeAfter() { close_ = true; }
  Trouble trouble() const { return trouble_; }

  // Whether the connection can carry the next request: the last one was
  // read to its end, so what follows is a request and not the rest of a body.
  bool reusable() const {
    return reachedBody_ && !close_ && trouble_ == Trouble::None && (!declaredBody_ || bodyRead_);
  }
  // Waits for the next request to begin; false when the client stays quiet
  // for the idle time, or the server stops.
  bool waitForNext() {
    if (pos_ < end_) return true;
    ready_ = waitFor(sock_, POLLIN, timing_.keepAliveIdle, stopFd_);
    return ready_;
  }

  bool is_readable() const override {
    if (pos_ < end_) return true;
    // A client may wait for what was written (a 100 Continue) before it sends more.
    if (!out_.empty() && !const_cast<Conn*>(this)->flush()) return false;
    return waitFor(sock_, POLLIN, readWait(), stopFdNow());
  }
  bool is_writable() const override { return waitFor(sock_, POLLOUT, timing_.write); }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t limit = inHeaders_ ? kMaxHeaderBytes : kMaxBodyBytesRead;
    if (counted_ >= limit) {
      trouble_ = inHeaders_ ? Trouble::HeaderTooLarge : Trouble::BodyTooLarge;
      return -1;
    }
    size = std::min(size, limit - counted_);
    if (pos_ == end_) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    counted_ += n;
    return static_cast<ssize_t>(n);
  }

  // httplib writes a reply's head and its body separately: they are kept
  // here and go out together when the request is done (see flush), as two
  // sends would leave the body to Nagle's algorithm and the client's delayed
  // acknowledgement.
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size <= kOutBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    // Too much to keep: what is kept and this piece in one call.
    iovec parts[2] = {{out_.data(), out_.size()}, {const_cast<char*>(ptr), size}};
    bool sent = sendAll(parts, 2);
    out_.clear();
    return sent ? static_cast<ssize_t>(size) : -1;
  }
  using httplib::Stream::write;

  // Sends what the writes have kept; false when the connection failed.
  bool flush() {
    if (out_.empty()) return true;
    iovec part{out_.data(), out_.size()};
    bool sent = sendAll(&part, 1);
    out_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    // Asked for on every request; the answer never changes.
    if (!remoteKnown_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, remoteIp_, remotePort_);
      remoteKnown_ = true;
    }
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!localKnown_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, localIp_, localPort_);
      localKnown_ = true;
    }
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

 private:
  static void describe(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }
  // What is left of the header deadline, or the wait for more of a body.
  double readWait() const {
    if (!inHeaders_) return timing_.bodyRead;
    auto t = Clock::now();
    if (!deadline_)
      deadline_ = t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timing_.header));
    return std::chrono::duration<double>(*deadline_ - t).count();
  }
  // Stopping the server cuts off requests whose headers are still coming;
  // a request that got further is answered.
  int stopFdNow() const { return inHeaders_ ? stopFd_ : -1; }

  // Sends every byte of the parts, waiting while the socket is full.
  bool sendAll(iovec* parts, int count) {
    while (count > 0) {
      msghdr m{};
      m.msg_iov = parts;
      m.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(sock_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(sock_, POLLOUT, timing_.write)) return false;
        continue;
      }
      if (n <= 0) return false;
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= parts->iov_len) {
        left -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
    }
    return true;
  }

  // Waits for the client's next bytes, within what readWait allows.
  bool awaitBytes() const {
    double wait = readWait();
    return wait > 0 && waitFor(sock_, POLLIN, wait, stopFdNow());
  }

  ssize_t fill() {
    // Whatever waits to be sent goes before this waits for the client.
    if (!flush()) {
      trouble_ = Trouble::Failed;
      return -1;
    }
    for (;;) {
      // waitForNext has just seen the socket readable: no second wait for that.
      bool ready = ready_;
      ready_ = false;
      if (!ready && !awaitBytes()) {
        if (stopFdNow() >= 0 && waitFor(stopFd_, POLLIN, 0)) {
          trouble_ = Trouble::Stopped;
        } else {
          trouble_ = inHeaders_ ? Trouble::HeaderTimeout : Trouble::Failed;
        }
        return -1;
      }
      ssize_t n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      trouble_ = Trouble::Failed;
      return -1;
    }
  }

  int sock_;
  int stopFd_;
  Timing timing_;
  char buf_[16384];
  std::size_t pos_ = 0, end_ = 0;
  bool inHeaders_ = true;
  mutable std::optional<Clock::time_point> deadline_;
  std::size_t counted_ = 0;
  Trouble trouble_ = Trouble::None;
  bool reachedBody_ = false;
  bool declaredBody_ = false;
  bool bodyRead_ = false;
  bool close_ = false;
  bool ready_ = false;
  std::optional<ServerResponse> answer_;
  std::string out_;
  mutable bool remoteKnown_ = false, localKnown_ = false;
  mutable std::string remoteIp_, localIp_;
  mutable int remotePort_ = 0, localPort_ = 0;
};

// The connection the calling thread serves: httplib's handlers see only the
// request, and each connection is served on a thread of its own.
thread_local Conn* tlConn = nullptr;

// Methods whose bodies the handlers read; others never have theirs read.
bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// A Content-Length value: digits only, one value however often it is sent.
// Lengths past what fits are taken as the largest number.
std::optional<std::uint64_t> contentLength(const httplib::Request& req) {
  std::optional<std::uint64_t> out;
  auto range = req.headers.equal_range("Content-Length");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& v = it->second;
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::uint64_t n = v.size() > 18 ? UINT64_MAX : std::stoull(v);
    if (out && *out != n) return std::nullopt;
    out = n;
  }
  return out;
}

ServerResponse plainReply(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ServerRequest toServerRequest(const httplib::Request& req, std::string body) {
  ServerRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.query.reserve(req.params.size());
  for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
  r.headers.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = std::move(body);
  return r;
}

void fillResponse(ServerResponse&& out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  // Moved, not copied: a forwarded thread may be megabytes.
  res.body = std::move(out.body);
  res.set_header("Content-Type", out.contentType);
}

// httplib parses and answers requests; connections, their threads and how
// each request is read are this class's own.
class Engine : public httplib::Server {
 public:
  Engine() {
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      closeOnExec(sock);
    });
    set_payload_max_length(kMaxRequestBody);
    set_keep_alive_max_count(kKeepAliveRequests);
    set_keep_alive_timeout(5);
  }
  int listener() const { return svr_sock_; }
  void closeListener() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
  }

  void install(ServerHandler handler, ServerGate gate) {
    gate_ = std::move(gate);
    auto run = [handler](const httplib::Request& req, std::string body, httplib::Response& res) {
      ServerResponse out;
      handler(toServerRequest(req, std::move(body)), out);
      fillResponse(std::move(out), res);
    };
    auto plain = [run](const httplib::Request& req, httplib::Response& res) { run(req, std::string(), res); };
    auto withBody = [run](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Conn* c = tlConn;
      std::string body;
      bool tooLarge = false;
      auto take = [&](const char* data, size_t n) {
        // Counted after decoding, so a compressed body cannot grow past it.
        if (n > kMaxRequestBody - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(data, n);
        return true;
      };
      bool ok = req.is_multipart_form_data() ? reader([](const httplib::MultipartFormData&) { return true; }, take)
                                             : reader(take);
      if (!ok) {
        c->closeAfter();
        if (tooLarge || c->trouble() == Conn::Trouble::BodyTooLarge) {
          res.status = 413;
          res.set_content("Request body too large\n", "text/plain; charset=utf-8");
        } else if (res.status < 400) {
          res.status = 400;
        }
        res.set_header("Connection", "close");
        return;
      }
      c->bodyWasRead();
      run(req, std::move(body), res);
    };
    Get(".*", plain);
    Options(".*", plain);
    Post(".*", withBody);
    Put(".*", withBody);
    Patch(".*", withBody);
    Delete(".*", withBody);
    set_pre_routing_handler(HandlerWithResponse([run](const httplib::Request& req, httplib::Response& res) {
      if (auto a = tlConn->takeAnswer()) {
        fillResponse(std::move(*a), res);
        return HandlerResponse::Handled;
      }
      // Requests that bring no body go to the handler at once: httplib would
      // only match their path against ".*", a regular expression on every
      // request. (It matches any path without a line break.)
      bool plainMethod = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
      if (plainMethod && req.path.find_first_of("\r\n") == std::string::npos) {
        run(req, std::string(), res);
        return HandlerResponse::Handled;
      }
      return HandlerResponse::Unhandled;
    }));
    // Errors httplib answers by itself, before the request was whole or
    // after the stream gave up on it: say why the stream did, and that the
    // connection ends (no request can follow a request not read to its end).
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      Conn* c = tlConn;
      if (c->trouble() == Conn::Trouble::HeaderTimeout) res.status = 408;
      if (c->trouble() == Conn::Trouble::HeaderTooLarge) res.status = 431;
      if ((!c->headersRead() || c->trouble() != Conn::Trouble::None) && !res.has_header("Connection")) {
        res.set_header("Connection", "close");
      }
      return HandlerResponse::Unhandled;
    }));
  }

  // Serves the requests of one connection until it closes, idles or may not
  // go on; the caller closes the socket.
  void serveSocket(int sock, int stopFd, const Timing& timing, const std::atomic<bool>& stopping) {
    Conn c(sock, stopFd, timing);
    struct Current {
      explicit Current(Conn* conn) { tlConn = conn; }
      ~Current() { tlConn = nullptr; }
    } current(&c);
    auto setup = [this, &c](httplib::Request& req) { prepare(c, req); };
    for (int left = timing.keepAliveCount; left > 0 && !stopping; --left) {
      if (left != timing.keepAliveCount && !c.waitForNext()) break;
      c.startRequest();
      bool closed = false;
      bool ok = process_request(c, left == 1, closed, setup);
      // The reply (or the error httplib answered with) goes out whole.
      bool sent = c.flush();
      if (!ok || !sent || closed || !c.reusable()) break;
    }
  }

 private:
  // Runs once a request's headers are in and before its body is touched.
  void prepare(Conn& c, httplib::Request& req) {
    bool chunked = req.has_header("Transfer-Encoding");
    bool hasLength = req.has_header("Content-Length");
    auto length = contentLength(req);
    c.startBody(chunked || (hasLength && length.value_or(1) > 0));

    std::optional<ServerResponse> answer;
    ServerResponse gated;
    if (gate_ && !gate_(toServerRequest(req, std::string()), gated)) {
      answer = std::move(gated);
    } else if (chunked && !equalsIgnoringCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
      answer = plainReply(400, "Unsupported transfer coding\n");
    } else if (hasLength && !length) {
      answer = plainReply(400, "Bad Content-Length\n");
    } else if (length && *length > kMaxRequestBody) {
      answer = plainReply(413, "Request body too large\n");
    }
    if (answer) {
      c.answerEarly(std::move(*answer));
      // No 100 Continue that would invite the body.
      req.headers.erase("Expect");
      endsConnection(req);
      hideBody(req);
      return;
    }
    if (!bodyMethod(req.method)) {
      // Nothing reads such a body (httplib would read some of them whole).
      if (chunked || length.value_or(0) > 0) {
        c.closeAfter();
        endsConnection(req);
      }
      hideBody(req);
    } else if (!chunked && !hasLength) {
      // A request without a length has no body: waiting for the client to
      // close would only make it wait.
      req.set_header("Content-Length", "0");
    }
  }
  // The reply then says that the connection ends with it.
  static void endsConnection(httplib::Request& req) {
    req.headers.erase("Connection");
    req.set_header("Connection", "close");
  }
  static void hideBody(httplib::Request& req) {
    req.headers.erase("Transfer-Encoding");
    req.headers.erase("Content-Length");
    req.set_header("Content-Length", "0");
  }

  ServerGate gate_;
};

class Server : public HttpServer {
 public:
  Server() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  }
  ~Server() override {
    engine_.closeListener();
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int bindAnyPort(const std::string& host) override {
    int port = engine_.bind_to_any_port(host);
    if (port <= 0) return -1;
    int fd = engine_.listener();
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    // httplib listens with a queue of 5: a burst of new connections (each
    // hook command opens one) would overflow it and wait for the client's
    // retransmission, a second or more. Listening again only makes the queue
    // longer.
    ::listen(fd, SOMAXCONN);
    return port;
  }
  void setHeaderTimeout(double seconds) override { timing_.header = seconds; }
  void setKeepAlive(bool on) override {
    timing_.keepAliveCount = on ? kKeepAliveRequests : 1;
    engine_.set_keep_alive_max_count(static_cast<size_t>(timing_.keepAliveCount));
  }
  void setGate(ServerGate gate) override { gate_ = std::move(gate); }
  void setMaxConnections(int n) override {
    std::lock_guard<std::mutex> g(mu_);
    max_ = std::max(1, n);
  }

  bool serve(ServerHandler handler) override {
    int fd = engine_.listener();
    if (fd == INVALID_SOCKET || stop_[0] < 0) return false;
    engine_.install(std::move(handler), gate_);
    for (;;) {
      {
        // At the bound no connection is accepted: the next ones wait in the
        // listen queue, and no thread is started for them.
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return stopping_ || running_ < max_; });
        if (stopping_) break;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      int sock = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
          continue;
        }
        break;
      }
      // Replies go out whole (see Conn::write), so nothing is gained by
      // holding back a last small segment, and waiting for the client's
      // delayed acknowledgement would cost 40 ms on many replies.
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // An idle thread takes the connection; a new one is started only when
      // none waits (starting threads costs more than serving a request).
      bool handed = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        ++running_;
        if (idle_ > handoff_.size()) {
          handoff_.push_back(sock);
          handed = true;
        }
      }
      if (handed) {
        work_.notify_one();
        continue;
      }
      try {
        {
          std::lock_guard<std::mutex> g(mu_);
          ++threads_;
        }
        std::thread([this, sock] { work(sock); }).detach();
      } catch (...) {
        ::close(sock);
        std::lock_guard<std::mutex> g(mu_);
        --threads_;
        --running_;
        cv_.notify_all();
      }
    }
    engine_.closeListener();
    std::unique_lock<std::mutex> l(mu_);
    retiring_ = true;
    work_.notify_all();
    cv_.wait(l, [this] { return running_ == 0 && threads_ == 0; });
    return true;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (stop_[1] >= 0) {
      char b = 1;
      ssize_t ignored = ::write(stop_[1], &b, 1);
      (void)ignored;
    }
  }

 private:
  // A connection thread: serves its connection, then waits a while for
  // another to be handed over.
  void work(int sock) {
    for (;;) {
      try {
        engine_.serveSocket(sock, stop_[0], timing_, stopping_);
      } catch (...) {
        // A request that could not be handled ends its connection only.
      }
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      std::unique_lock<std::mutex> l(mu_);
      // Idle from the moment the connection no longer counts, so that the
      // threads never outnumber the bound.
      --running_;
      ++idle_;
      cv_.notify_all();
      work_.wait_for(l, std::chrono::duration<double>(timing_.threadIdle),
                     [this] { return !handoff_.empty() || retiring_; });
      --idle_;
      if (handoff_.empty()) {
        --threads_;
        cv_.notify_all();
        return;
      }
      sock = handoff_.front();
      handoff_.pop_front();
    }
  }

  Engine engine_;
  Timing timing_;
  ServerGate gate_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;    // a connection or a thread ended
  std::condition_variable work_;  // a connection was handed over, or serve ends
  std::atomic<bool> stopping_{false};
  int running_ = 0;  // connections being served or handed over
  int max_ = 64;
  int threads_ = 0;  // connection threads, idle ones included
  std::size_t idle_ = 0;
  std::deque<int> handoff_;
  bool retiring_ = false;  // serve has ended: idle threads end too
};

class Module : public Net {
 public:
  HttpResponse send(const HttpRequest& req) override {
    HttpResponse out;
    auto url = parseUrl(req.url);
    if (!url) {
      out.error = Status(ErrorCode::invalid, "unsupported URL: " + req.url);
      return out;
    }
    auto proxy = proxyFor(*url);
    std::string key = url->scheme + "://" + url->host + ":" + std::to_string(url->port);
    if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port);

    if (req.bodyFile) {
      const FileBody& f = *req.bodyFile;
      if (req.body) {
        out.error = Status(ErrorCode::invalid, "a request with two bodies");
        return out;
      }
      if (f.fd < 0 || f.offset < 0 || f.length < 0) {
        out.error = Status(ErrorCode::invalid, "invalid file body");
        return out;
      }
    }

    // A file body is sent once only (its progress counts every byte read),
    // so it never risks a kept connection that may have closed meanwhile.
    bool pooled = req.reuse && !req.onBody && !req.bodyFile;
    std::unique_ptr<httplib::ClientImpl> c = pooled ? pool_.take(key) : nullptr;
    if (!c) {
      c = makeClient(*url);
      if (!c) {
        out.error = Status(ErrorCode::tls, "could not make a TLS client");
        return out;
      }
      if (proxy) {
        c->set_proxy(proxy->host, proxy->port);
        if (!proxy->userinfo.empty()) {
          auto colon = proxy->userinfo.find(':');
          c->set_proxy_basic_auth(urlDecode(proxy->userinfo.substr(0, colon)),
                                  colon == std::string::npos ? "" : urlDecode(proxy->userinfo.substr(colon + 1)));
        }
      }
      c->set_keep_alive(pooled);
      c->set_socket_options([](socket_t sock) {
        closeOnExec(sock);
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
        int idle = 30;
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
        // A request goes out as headers and then body: without this the
        // body waits for the server's delayed acknowledgement of the headers
        // (about 40 ms on every kept-alive call, the router's /ack among them).
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      });
    }
    setTimeout(*c, &httplib::ClientImpl::set_connection_timeout, req.connectTimeout);
    setTimeout(*c, &httplib::ClientImpl::set_read_timeout, req.readTimeout);
    setTimeout(*c, &httplib::ClientImpl::set_write_timeout, req.writeTimeout);

    httplib::Request r;
    r.method = req.method;
    r.path = url->target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    if (req.body) {
      r.body = *req.body;
      if (!r.has_header("Content-Type")) r.headers.emplace("Content-Type", "application/octet-stream");
    }
    // The file goes out through the library's content provider, one piece
    // read at a time; the library declares the length.
    Status fileError;
    std::string piece;
    if (req.bodyFile) {
      const FileBody& f = *req.bodyFile;
      if (!r.has_header("Content-Type")) r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.erase("Content-Length");
      r.headers.erase("Transfer-Encoding");
      r.content_length_ = static_cast<std::size_t>(f.length);
      piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(f.length, 256 * 1024)));
      r.content_provider_ = [&f, &fileError, &piece](size_t offset, size_t length, httplib::DataSink& sink) {
        std::size_t want = std::min(length, piece.size());
        ssize_t n;
        do {
          n = ::pread(f.fd, piece.data(), want, static_cast<off_t>(f.offset + static_cast<std::int64_t>(offset)));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          fileError = Status(ErrorCode::io, std::string("could not read the file: ") + std::strerror(errno));
          return false;
        }
        if (n == 0) {
          fileError = Status(ErrorCode::io, "the file ended before the declared length");
          return false;
        }
        auto got = static_cast<std::size_t>(n);
        if (f.onRead) f.onRead(got);
        return sink.write(piece.data(), got);
      };
    }
    bool tooLarge = false;
    bool stopped = false;
    std::size_t received = 0;
    r.response_handler = [&](const httplib::Response& head) {
      out.status = head.status;
      for (const auto& [k, v] : head.headers) out.headers.emplace_back(k, v);
      if (req.onHead) req.onHead(head.status, out.headers);
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      received += n;
      if (received > req.maxBody) {
        tooLarge = true;
        return false;
      }
      if (req.onBody) {
        if (!req.onBody(std::string_view(data, n))) {
          stopped = true;
          return false;
        }
        return true;
      }
      out.body.append(data, n);
      return true;
    };

    httplib::ClientImpl* raw = c.get();
    if (req.cancel) req.cancel->onCancel([raw] { raw->stop(); });
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok;
    bool timedOut;
    {
      Watchdog dog(req.timeout, [raw] { raw->stop(); });
      ok = c->send(r, res, err);
      timedOut = dog.fired();
    }
    if (req.cancel) req.cancel->clear();

    if (tooLarge) {
      out.error = Status(ErrorCode::parse, "reply body larger than " + std::to_string(req.maxBody) + " bytes");
    } else if (!fileError.ok()) {
      out.error = fileError;
    } else if (req.cancel && req.cancel->cancelled()) {
      out.error = Status(ErrorCode::cancelled, "canceled");
    } else if (timedOut) {
      out.error = Status(ErrorCode::timeout, "timeout");
    } else if (stopped) {
      out.error = Status(ErrorCode::cancelled, "stopped");
    } else if (!ok) {
      out.error = describe(err, *c);
    }
    if (!out.ok()) {
      out.body.clear();
      return out;
    }
    if (out.status == 0) out.status = res.status;
    if (pooled) pool_.give(key, std::move(c), req.keepIdle);
    return out;
  }

  std::unique_ptr<HttpServer> server() override { return std::make_unique<Server>(); }

  std::string sha256(std::string_view data) override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(md), n);
  }

  std::string randomBytes(std::size_t n) override {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
    return out;
  }

 private:
  static std::unique_ptr<httplib::ClientImpl> makeClient(const Url& url) {
    if (url.scheme == "https") {
      auto c = std::make_unique<httplib::SSLClient>(url.host, url.port);
      if (!c->is_valid() || !c->ssl_context()) return nullptr;
      SSL_CTX_set_default_verify_paths(c->ssl_context());
      c->enable_server_certificate_verification(true);
      return c;
    }
    return std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }

  static Status describe(httplib::Error err, httplib::ClientImpl&) {
    switch (err) {
      case httplib::Error::Connection:
        return {ErrorCode::connect, "could not connect"};
      case httplib::Error::BindIPAddress:
        return {ErrorCode::connect, "could not bind the local address"};
      case httplib::Error::Read:
        // httplib does not tell a read that failed from one that waited too
        // long; the long read is the event stream's, which ends this way
        // when it stays silent past its read limit.
        return {ErrorCode::timeout, "read failed or timed out"};
      case httplib::Error::Write:
        return {ErrorCode::io, "write failed"};
      case httplib::Error::ExceedRedirectCount:
        return {ErrorCode::parse, "too many redirects"};
      case httplib::Error::Canceled:
        return {ErrorCode::cancelled, "canceled"};
      case httplib::Error::SSLConnection:
        return {ErrorCode::tls, "TLS connection failed"};
      case httplib::Error::SSLLoadingCerts:
        return {ErrorCode::tls, "could not load the trusted certificates"};
      case httplib::Error::SSLServerVerification:
        return {ErrorCode::tls, "TLS certificate check failed"};
      case httplib::Error::UnsupportedMultipartBoundaryChars:
        return {ErrorCode::invalid, "bad multipart boundary"};
      case httplib::Error::Compression:
        return {ErrorCode::parse, "decompression failed"};
      case httplib::Error::ConnectionTimeout:
        return {ErrorCode::timeout, "connection timed out"};
      default:
        return {ErrorCode::io, "request failed"};
    }
  }

  Pool pool_;
};

}  // namespace
}  // namespace crew

extern "C" crew::Net* kelvra_net_module() {
  static crew::Module* module = [] {
    // A peer that goes away must give a write error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return new crew::Module();
  }();
  return module;
}
