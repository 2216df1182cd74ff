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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->key != key) {
        ++it;
        continue;
      }
      auto c = std::move(it->client);
      it = idle_.erase(it);
      if (quiet(*c)) return c;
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
  // An idle kept connection has nothing to read. Servers close the ones that
  // idle for a few seconds; the library sees a plain close, but over TLS the
  // server's closing alert is data, so it would take the connection as
  // alive and fail the request on it.
  static bool quiet(httplib::ClientImpl& c) {
    if (!c.is_socket_open()) return true;  // the library connects it anew
    pollfd p{c.socket(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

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

// Most bytes taken from a socket at once.
constexpr std::size_t kReadPiece = 16384;

// Whether a line (its "\n" included) is a request line that httplib takes:
// a method it knows, a target and HTTP/1.0 or 1.1, with single spaces.
bool requestLine(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last || first == 0 || last + 1 == line.size()) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods) &&
         target.find(' ') == std::string_view::npos && (version == "HTTP/1.1" || version == "HTTP/1.0");
}

// One accepted connection, read and written by httplib through this stream.
// Between requests it waits in the server's waiting room (see Server), which
// gathers the next request's line and headers into its buffer; only a whole
// head is served. Its waits put one deadline on the whole of a request's
// line and headers (per-read time-outs would let a client trickle them in
// for ever) and its counts bound what the headers and a body may bring in.
class Conn : public httplib::Stream {
 public:
  enum class Trouble { None, HeaderTimeout, HeaderTooLarge, BodyTooLarge, Stopped, Failed };

  Conn(int sock, int stopFd, const Timing& timing) : sock_(sock), stopFd_(stopFd), timing_(timing) {}

  // Before each request: its line and headers must be in by the deadline.
  void startRequest() {
    inHeaders_ = true;
    counted_ = 0;
    trouble_ = Trouble::None;
    reachedBody_ = false;
    declaredBody_ = false;
    bodyRead_ = false;
    close_ = false;
    answer_.reset();
    ++requests_;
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
  int requests() const { return requests_; }

  // Whether the connection can carry the next request: the last one was
  // read to its end, so what follows is a request and not the rest of a body.
  bool reusable() const {
    return reachedBody_ && !close_ && trouble_ == Trouble::None && (!declaredBody_ || bodyRead_);
  }

  // --- Waiting for a request -------------------------------------------------

  // When the next request's line and headers must be in: from when the
  // connection was accepted, or from the first byte of a kept-alive one's
  // next request.
  void setHeaderDeadline(std::optional<Clock::time_point> at) { deadline_ = at; }
  // Bytes the waiting room read; they come before any read from the socket.
  void take(const char* data, std::size_t n) { in_.append(data, n); }
  bool holdsBytes() const { return pos_ < in_.size(); }
  std::size_t held() const { return in_.size() - pos_; }
  // Whether what is held is a request's whole head (or more), or enough for
  // httplib to refuse it: a line it cannot take, or more than the headers
  // may hold. Looks only at bytes it has not looked at before.
  bool headIsWhole() {
    std::string_view b(in_);
    b.remove_prefix(pos_);
    if (lineEnd_ == std::string_view::npos) {
      auto at = b.find('\n', scanned_);
      if (at == std::string_view::npos) {
        scanned_ = b.size();
        return b.size() > kMaxHeaderBytes;
      }
      lineEnd_ = at;
      scanned_ = at;
      if (!requestLine(b.substr(0, at + 1))) return true;
    }
    // The headers end with an empty line.
    if (b.find("\n\r\n", scanned_) != std::string_view::npos) return true;
    scanned_ = std::max(lineEnd_, b.size() >= 2 ? b.size() - 2 : 0);
    return b.size() > kMaxHeaderBytes;
  }
  // Waits up to millis for a kept-alive client's next request and takes
  // what has come of it, unless a readable callFd calls the thread away
  // first (or the server stops).
  void awaitNext(int millis, int callFd) {
    if (holdsBytes()) return;
    pollfd p[3] = {{sock_, POLLIN, 0}, {callFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 3, millis) <= 0 || !p[0].revents) return;
    in_.resize(kReadPiece);
    pos_ = 0;
    ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
    in_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Whether a whole request line came (httplib answers what follows one).
  bool lineIsIn() const { return lineEnd_ != std::string_view::npos; }
  // Whether what is held starts with a request without a body that quick
  // says is quick, its headers all there (so that answering it reads no
  // more). Only after headIsWhole said so.
  bool quickHead(const ServerQuick& quick) const {
    if (lineEnd_ == std::string_view::npos) return false;
    std::string_view b(in_);
    b.remove_prefix(pos_);
    std::string_view line = b.substr(0, lineEnd_ + 1);
    if (!requestLine(line)) return false;
    auto end = b.find("\n\r\n", lineEnd_);
    if (end == std::string_view::npos || end + 3 > kMaxHeaderBytes) return false;
    // A body, or the promise of one, is not for the waiting room.
    std::string_view head = b.substr(0, end);
    for (std::string_view name : {"\ncontent-length:", "\ntransfer-encoding:", "\nexpect:"}) {
      for (auto at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        if (head.size() - at >= name.size() && equalsIgnoringCase(head.substr(at, name.size()), name)) return false;
      }
    }
    auto space = line.find(' ');
    std::string_view method = line.substr(0, space);
    std::string_view target = line.substr(space + 1, line.rfind(' ') - space - 1);
    if (method != "GET" && method != "HEAD") return false;
    return quick(method, target.substr(0, target.find('?')));
  }
  // Served by the waiting room's thread, which must never wait: a reply the
  // socket cannot take whole is kept (see pendingOut), and a read that finds
  // nothing fails instead of waiting.
  void setNoWait(bool on) { noWait_ = on; }
  // Reply bytes the socket could not take without a wait.
  bool pendingOut() const { return blocked_; }
  // The connection ends once those bytes are out.
  void endAfterOut() { endAfterOut_ = true; }
  bool endsAfterOut() const { return endAfterOut_; }
  // Once a request is served: what follows it stays for the next one.
  // Going to wait, the connection gives back the memory of its buffers
  // (thousands may wait).
  void settle(bool toWait) {
    if (pos_ >= in_.size()) {
      if (toWait) {
        std::string().swap(in_);
      } else {
        in_.clear();
      }
    } else {
      in_.erase(0, pos_);
    }
    if (toWait) std::string().swap(out_);
    pos_ = 0;
    lineEnd_ = std::string_view::npos;
    scanned_ = 0;
  }

  // The waiting room's bookkeeping, touched only by its thread (and by a
  // serving thread before it hands the connection back).
  enum class Place { None, Heads, Idle };
  Place place = Place::None;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point due;  // when it is dropped from its place
  bool gone = false;      // closed; freed once the current round ends
  bool watched = false;   // known to epoll

  // --- httplib's stream ------------------------------------------------------

  bool is_readable() const override {
    if (holdsBytes()) return true;
    if (noWait_) return false;
    // A client may wait for what was written (a 100 Continue) before it sends more.
    if (!out_.empty() && !const_cast<Conn*>(this)->flush()) return false;
    return waitFor(sock_, POLLIN, readWait(), stopFdNow());
  }
  bool is_writable() const override { return noWait_ || waitFor(sock_, POLLOUT, timing_.write); }

  ssize_t read(char* ptr, size_t size) override {
    std::size_t limit = inHeaders_ ? kMaxHeaderBytes : kMaxBodyBytesRead;
    if (counted_ >= limit) {
      trouble_ = inHeaders_ ? Trouble::HeaderTooLarge : Trouble::BodyTooLarge;
      return -1;
    }
    size = std::min(size, limit - counted_);
    if (!holdsBytes()) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    counted_ += n;
    return static_cast<ssize_t>(n);
  }

  // httplib writes a reply's head and its body separately: they are kept
  // here and go out together when the request is done (see flush), as two
  // sends would leave the body to Nagle's algorithm and the client's delayed
  // acknowledgement.
  ssize_t write(const char* ptr, size_t size) override {
    if (blocked_ || out_.size() + size <= kOutBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    // Too much to keep: what is kept and this piece in one call.
    iovec parts[2] = {{out_.data(), out_.size()}, {const_cast<char*>(ptr), size}};
    bool sent = sendAll(parts, 2);
    if (!blocked_) out_.clear();
    return sent ? static_cast<ssize_t>(size) : -1;
  }
  using httplib::Stream::write;

  // Sends what the writes have kept; false when the connection failed.
  bool flush() {
    if (out_.empty()) return true;
    if (blocked_ && noWait_) return true;
    blocked_ = false;
    iovec part{out_.data(), out_.size()};
    bool sent = sendAll(&part, 1);
    if (!blocked_) out_.clear();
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
        if (noWait_) {
          // Kept for a serving thread, which may wait for the client.
          std::string rest;
          for (int i = 0; i < count; ++i) rest.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
          out_.swap(rest);
          blocked_ = true;
          return true;
        }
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
    if (noWait_) return false;
    double wait = readWait();
    return wait > 0 && waitFor(sock_, POLLIN, wait, stopFdNow());
  }

  ssize_t fill() {
    // Whatever waits to be sent goes before this waits for the client.
    if (!flush()) {
      trouble_ = Trouble::Failed;
      return -1;
    }
    pos_ = 0;
    for (;;) {
      // Bytes that are there already need no wait.
      in_.resize(kReadPiece);
      ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
      in_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n > 0) return n;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        trouble_ = Trouble::Failed;
        return -1;
      }
      if (!awaitBytes()) {
        if (stopFdNow() >= 0 && waitFor(stopFd_, POLLIN, 0)) {
          trouble_ = Trouble::Stopped;
        } else {
          trouble_ = inHeaders_ ? Trouble::HeaderTimeout : Trouble::Failed;
        }
        return -1;
      }
    }
  }

  int sock_;
  int stopFd_;
  Timing timing_;
  std::string in_;  // bytes read and not yet parsed from pos_ on
  std::size_t pos_ = 0;
  // Of the held bytes: where the first line ends, and how far a search for
  // the end of the headers has looked.
  std::size_t lineEnd_ = std::string_view::npos;
  std::size_t scanned_ = 0;
  bool inHeaders_ = true;
  mutable std::optional<Clock::time_point> deadline_;
  std::size_t counted_ = 0;
  Trouble trouble_ = Trouble::None;
  bool reachedBody_ = false;
  bool declaredBody_ = false;
  bool bodyRead_ = false;
  bool close_ = false;
  int requests_ = 0;
  std::optional<ServerResponse> answer_;
  std::string out_;
  bool noWait_ = false;
  bool blocked_ = false;  // out_ holds what the socket could not take without a wait
  bool endAfterOut_ = false;
  mutable bool remoteKnown_ = false, localKnown_ = false;
  mutable std::string remoteIp_, localIp_;
  mutable int remotePort_ = 0, localPort_ = 0;
};

// The connection the calling thread serves: httplib's handlers see only the
// request.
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

  // Serves the connection's next request, whose head it holds; whether the
  // connection may carry another one after it.
  bool serveRequest(Conn& c, int keepAliveCount) {
    struct Current {
      explicit Current(Conn* conn) { tlConn = conn; }
      ~Current() { tlConn = nullptr; }
    } current(&c);
    c.startRequest();
    bool closed = false;
    bool last = c.requests() >= keepAliveCount;
    bool ok = process_request(c, last, closed, [this, &c](httplib::Request& req) { prepare(c, req); });
    // The reply (or the error httplib answered with) goes out whole.
    bool sent = c.flush();
    return ok && sent && !closed && !last && c.reusable();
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

// A list of waiting connections, the longest waiting first. Each joins at
// the back with a due time no earlier than those before it (give or take
// the moment a serving thread took to hand it back), so the front is the
// next one due.
class WaitList {
 public:
  Conn* front() const { return head_; }
  std::size_t size() const { return size_; }
  void push(Conn* c, Conn::Place place) {
    c->place = place;
    c->prev = tail_;
    c->next = nullptr;
    (tail_ ? tail_->next : head_) = c;
    tail_ = c;
    ++size_;
  }
  void remove(Conn* c) {
    (c->prev ? c->prev->next : head_) = c->next;
    (c->next ? c->next->prev : tail_) = c->prev;
    c->prev = c->next = nullptr;
    c->place = Conn::Place::None;
    --size_;
  }

 private:
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
  std::size_t size_ = 0;
};

// How long a serving thread stays with a kept-alive connection for its next
// request before it hands it back to the waiting room, while no other
// request needs the thread: a busy client is served without the waiting
// room's round trip (two threads to wake instead of one), as fast as with a
// thread of its own. A request that finds no thread free calls the waiting
// ones away at once, so this never keeps anyone waiting.
constexpr int kLingerMillis = 500;
// Connections held while their request lines and headers come in, unless
// set otherwise.
constexpr int kMaxWaiting = 4096;
// Descriptors left for everything else the process does (its files, its
// own clients) when the waiting room is sized by the open-files limit.
constexpr long kOtherFiles = 256;

Clock::duration ticks(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Milliseconds for epoll_wait until a time; -1 for none.
int millisUntil(Clock::time_point at, Clock::time_point now) {
  if (at == Clock::time_point::max()) return -1;
  return pollMillis(std::chrono::duration<double>(at - now).count());
}

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A connection's header deadline passed after its request line came: it is
// told so (what httplib answers for the same), as far as its socket takes it.
void sayTimedOut(int fd) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  ssize_t ignored = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// Accepted connections, and kept-alive ones between requests, wait in one
// thread (the one that runs serve), which reads their request lines and
// headers as they come, with epoll. Only a connection whose request head is
// whole takes one of the serving threads, and it comes back once its
// request is answered. A client that connects and says nothing, or trickles
// its headers, holds a descriptor and its few bytes until its deadline,
// never a thread, so it keeps no one else waiting. When the waiting room is
// full, the connection that has waited longest makes way for a new one.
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
  void setMaxWaiting(int n) override { maxWaiting_ = std::max(1, n); }
  void setQuick(ServerQuick quick) override { quick_ = std::move(quick); }

  bool serve(ServerHandler handler) override {
    int fd = engine_.listener();
    if (fd == INVALID_SOCKET || stop_[0] < 0) return false;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    call_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0 || call_ < 0 || !watch(fd, &listenerTag_) || !watch(stop_[0], &stopTag_) ||
        !watch(wake_, &wakeTag_)) {
      for (int* f : {&ep_, &wake_, &call_}) {
        if (*f >= 0) ::close(*f);
        *f = -1;
      }
      return false;
    }
    room_ = waitingRoom();
    header_ = ticks(timing_.header);
    engine_.install(std::move(handler), gate_);
    wait(fd);
    engine_.closeListener();
    finish();
    return true;
  }

  void stop() override {
    stopping_ = true;
    if (stop_[1] >= 0) {
      char b = 1;
      ssize_t ignored = ::write(stop_[1], &b, 1);
      (void)ignored;
    }
  }

 private:
  bool watch(int fd, void* tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // Tells epoll to report the connection's next bytes, once.
  bool arm(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(ep_, c->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->socket(), &ev) != 0) return false;
    c->watched = true;
    return true;
  }
  // The most connections to hold waiting: what was set, fewer when the
  // open-files limit leaves too few descriptors for them.
  std::size_t waitingRoom() const {
    long files = 1L << 20;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) files = static_cast<long>(r.rlim_cur);
    long room = std::max(16L, files - kOtherFiles - max_);
    return static_cast<std::size_t>(std::min<long>(room, maxWaiting_));
  }
  // Connections held and not being served.
  std::size_t held() const { return heads_.size() + idle_.size() + queued_.load(); }
  static void poke(int eventFd) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(eventFd, &one, sizeof one);
    (void)ignored;
  }
  void wakeWaiting() { poke(wake_); }

  // --- The waiting room's thread --------------------------------------------

  void wait(int listener) {
    epoll_event events[256];
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      {
        std::lock_guard<std::mutex> g(mu_);
        takeReturned();
        sleepsUntil_ = nextDue(now);
      }
      // Requests handed back whole are served without a wait.
      int n = ::epoll_wait(ep_, events, 256, whole_.empty() ? millisUntil(sleepsUntil_, now) : 0);
      if (n < 0 && errno != EINTR) break;
      {
        // A connection handed back during the wait may be among the events.
        std::lock_guard<std::mutex> g(mu_);
        sleepsUntil_ = Clock::time_point::min();
        takeReturned();
      }
      now = Clock::now();
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stopTag_) {
          stopping_ = true;
        } else if (tag == &wakeTag_) {
          std::uint64_t count;
          ssize_t ignored = ::read(wake_, &count, sizeof count);
          (void)ignored;
        } else if (tag == &listenerTag_) {
          accept(listener, now);
        } else {
          readFrom(static_cast<Conn*>(tag), now);
        }
      }
      expire(now);
      serveQuick(now);
      if (paused_ && now >= resumeAt_ && held() < room_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &listenerTag_;
        if (::epoll_ctl(ep_, EPOLL_CTL_MOD, listener, &ev) == 0) {
          paused_ = false;
          std::lock_guard<std::mutex> g(mu_);
          listenerPaused_ = false;
        }
      }
      dispatch();
      for (Conn* c : gone_) delete c;
      gone_.clear();
    }
  }

  // Connections that serving threads handed back, into their places.
  void takeReturned() {
    for (Conn* c : returned_) {
      if (c->holdsBytes() && c->headIsWhole()) {
        whole_.push_back(c);
      } else if (c->holdsBytes()) {
        heads_.push(c, Conn::Place::Heads);
      } else {
        idle_.push(c, Conn::Place::Idle);
      }
    }
    returned_.clear();
  }

  Clock::time_point nextDue(Clock::time_point now) const {
    Clock::time_point at = Clock::time_point::max();
    if (heads_.front()) at = std::min(at, heads_.front()->due);
    if (idle_.front()) at = std::min(at, idle_.front()->due);
    if (paused_ && resumeAt_ > now) at = std::min(at, resumeAt_);
    return at;
  }

  void accept(int listener, Clock::time_point now) {
    // A bounded number at a time, so that a flood of connections does not
    // keep the waiting ones from being read.
    for (int i = 0; i < 64; ++i) {
      if (held() >= room_ && heads_.size() + idle_.size() == 0) {
        // Every held connection has its request whole: new ones wait in the
        // listen queue until one is served.
        pause(now);
        return;
      }
      int sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors (or memory): the connection waiting longest
        // makes way, or new ones wait a moment in the listen queue.
        if ((errno == EMFILE || errno == ENFILE) && dropOldest()) continue;
        pause(now + std::chrono::milliseconds(100));
        return;
      }
      if (held() >= room_) dropOldest();
      // Replies go out whole (see Conn::write), so nothing is gained by
      // holding back a last small segment, and waiting for the client's
      // delayed acknowledgement would cost 40 ms on many replies.
      int yes = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Conn* c;
      try {
        c = new Conn(sock, stop_[0], timing_);
      } catch (...) {
        ::close(sock);
        return;
      }
      c->due = now + header_;
      c->setHeaderDeadline(c->due);
      heads_.push(c, Conn::Place::Heads);
      // A client often sends its request at once: it may be here already.
      if (gather(c, now) && !arm(c)) drop(c);
    }
  }

  // Takes what the client sent; a connection whose request head is whole
  // goes to be served. True while it waits for more.
  bool gather(Conn* c, Clock::time_point now) {
    ssize_t n = ::recv(c->socket(), scratch_, sizeof scratch_, MSG_DONTWAIT);
    if (n > 0) {
      c->take(scratch_, static_cast<std::size_t>(n));
      if (c->place == Conn::Place::Idle) {
        // Its next request has begun: the header deadline counts from here.
        idle_.remove(c);
        c->due = now + header_;
        c->setHeaderDeadline(c->due);
        heads_.push(c, Conn::Place::Heads);
      }
      if (c->headIsWhole()) {
        heads_.remove(c);
        whole_.push_back(c);
        return false;
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      drop(c);
      return false;
    }
    return true;
  }
  void readFrom(Conn* c, Clock::time_point now) {
    if (!c->gone && gather(c, now) && !arm(c)) drop(c);
  }

  // Ends the waits that are due: an idle connection closes, one whose
  // request head is late is told so when its request line came.
  void expire(Clock::time_point now) {
    while (Conn* c = heads_.front()) {
      if (c->due > now) break;
      if (c->lineIsIn()) sayTimedOut(c->socket());
      drop(c);
    }
    while (Conn* c = idle_.front()) {
      if (c->due > now) break;
      drop(c);
    }
  }

  // Closes the waiting connection that has waited longest, an idle one
  // first; false when none waits.
  bool dropOldest() {
    Conn* c = idle_.front() ? idle_.front() : heads_.front();
    if (!c) return false;
    drop(c);
    return true;
  }

  // Closes a waiting connection; it is freed once the round of events that
  // may still name it is over.
  void drop(Conn* c) {
    if (c->place == Conn::Place::Heads) heads_.remove(c);
    if (c->place == Conn::Place::Idle) idle_.remove(c);
    closeSocket(c->socket());
    c->gone = true;
    gone_.push_back(c);
  }

  void pause(Clock::time_point until) {
    resumeAt_ = until;
    if (paused_) return;
    epoll_event ev{};
    ev.data.ptr = &listenerTag_;
    if (::epoll_ctl(ep_, EPOLL_CTL_MOD, engine_.listener(), &ev) != 0) return;
    paused_ = true;
    std::lock_guard<std::mutex> g(mu_);
    listenerPaused_ = true;
  }

  // Serves the whole requests that are quick here, on this thread: a wake-up
  // of a serving thread and a switch to it would cost more than the answer.
  // A connection goes back to its place right after; one whose reply the
  // socket does not take at once goes to a serving thread to send it.
  void serveQuick(Clock::time_point now) {
    if (!quick_ || whole_.empty()) return;
    std::vector<Conn*> slow;
    // Grows while it is read: a client's next request may be held whole too.
    for (std::size_t i = 0; i < whole_.size(); ++i) {
      Conn* c = whole_[i];
      if (stopping_ || !c->quickHead(quick_)) {
        slow.push_back(c);
        continue;
      }
      bool again = false;
      c->setNoWait(true);
      try {
        again = engine_.serveRequest(*c, timing_.keepAliveCount);
      } catch (...) {
        // A request that could not be handled ends its connection only.
      }
      c->setNoWait(false);
      if (c->pendingOut()) {
        if (!again) c->endAfterOut();
        slow.push_back(c);
        continue;
      }
      if (!again) {
        drop(c);
        continue;
      }
      c->settle(true);
      if (c->holdsBytes() && c->headIsWhole()) {
        c->setHeaderDeadline(now + header_);
        whole_.push_back(c);
        continue;
      }
      if (c->holdsBytes()) {
        c->due = now + header_;
        c->setHeaderDeadline(c->due);
        heads_.push(c, Conn::Place::Heads);
      } else {
        c->due = now + ticks(timing_.keepAliveIdle);
        idle_.push(c, Conn::Place::Idle);
      }
      if (!arm(c)) drop(c);
    }
    whole_.swap(slow);
  }

  // Hands the whole requests to the serving threads: idle ones first, a new
  // one only for what they cannot take, never more than the bound.
  void dispatch() {
    if (whole_.empty()) return;
    int start = 0;
    std::size_t wakes = 0;
    bool call = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (Conn* c : whole_) ready_.push_back(c);
      queued_ = ready_.size();
      wakes = std::min(whole_.size(), idleThreads_);
      while (ready_.size() > idleThreads_ + starting_ && threads_ < max_) {
        ++threads_;
        ++starting_;
        ++start;
      }
      // Every thread is busy: those that wait for a kept-alive client's next
      // request give it up.
      if (ready_.size() > idleThreads_ + starting_ && !called_) call = called_ = true;
    }
    whole_.clear();
    for (std::size_t i = 0; i < wakes; ++i) work_.notify_one();
    if (call) poke(call_);
    for (int i = 0; i < start; ++i) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        // The requests wait for a thread that is running.
        std::lock_guard<std::mutex> g(mu_);
        --threads_;
        --starting_;
        cv_.notify_all();
      }
    }
  }

  // Once serving ends: every connection not being served closes, and the
  // serving threads finish what they serve.
  void finish() {
    std::deque<Conn*> left;
    {
      std::lock_guard<std::mutex> g(mu_);
      finished_ = true;
      retiring_ = true;
      left.swap(ready_);
      queued_ = 0;
      left.insert(left.end(), returned_.begin(), returned_.end());
      returned_.clear();
    }
    work_.notify_all();
    left.insert(left.end(), whole_.begin(), whole_.end());
    whole_.clear();
    while (heads_.front()) drop(heads_.front());
    while (idle_.front()) drop(idle_.front());
    for (Conn* c : gone_) delete c;
    gone_.clear();
    for (Conn* c : left) {
      closeSocket(c->socket());
      delete c;
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return threads_ == 0; });
    l.unlock();
    for (int* f : {&ep_, &wake_, &call_}) {
      ::close(*f);
      *f = -1;
    }
  }

  // --- Serving threads -------------------------------------------------------

  // Serves one whole request after another, then waits a while for more.
  void work() {
    std::unique_lock<std::mutex> l(mu_);
    --starting_;
    for (;;) {
      if (ready_.empty()) {
        ++idleThreads_;
        work_.wait_for(l, std::chrono::duration<double>(timing_.threadIdle),
                       [this] { return !ready_.empty() || retiring_; });
        --idleThreads_;
        if (ready_.empty()) break;
      }
      Conn* c = ready_.front();
      ready_.pop_front();
      queued_ = ready_.size();
      if (ready_.empty() && called_) {
        called_ = false;
        std::uint64_t count;
        ssize_t ignored = ::read(call_, &count, sizeof count);
        (void)ignored;
      }
      // A full waiting room may take new connections again.
      if (listenerPaused_) wakeWaiting();
      l.unlock();
      bool again = serve(c);
      l.lock();
      if (again && !stopping_ && !finished_ && handBack(c)) continue;
      l.unlock();
      closeSocket(c->socket());
      delete c;
      l.lock();
    }
    --threads_;
    cv_.notify_all();
  }

  // Serves the connection's requests for as long as each next one comes
  // whole within the linger and no other request waits for a thread (the
  // server's lock is not taken on this path); whether it may carry another.
  bool serve(Conn* c) {
    if (c->pendingOut()) {
      // The rest of a reply the waiting room's thread could not send.
      if (!c->flush() || c->endsAfterOut()) return false;
      c->settle(false);
      if (!c->holdsBytes() || !c->headIsWhole()) return true;
    }
    for (;;) {
      bool again = false;
      try {
        again = engine_.serveRequest(*c, timing_.keepAliveCount);
      } catch (...) {
        // A request that could not be handled ends its connection only.
      }
      if (!again || stopping_) return false;
      if (queued_.load() != 0) return true;
      c->awaitNext(kLingerMillis, call_);
      c->settle(false);
      if (!c->holdsBytes() || !c->headIsWhole() || queued_.load() != 0) return true;
      // A quick one goes to the waiting room's thread, which serves such
      // requests of many connections for about one wake-up.
      if (quick_ && c->quickHead(quick_)) return true;
      // Whole: no wait can come in its headers, so its deadline is only
      // set should one come all the same.
      c->setHeaderDeadline(std::nullopt);
    }
  }

  // A served connection that may carry another request: served again when
  // that request is there whole already, else back to the waiting room.
  // Called with mu_ held; false when it cannot go back.
  bool handBack(Conn* c) {
    c->settle(true);
    auto now = Clock::now();
    if (c->holdsBytes() && c->headIsWhole()) {
      c->setHeaderDeadline(now + header_);
      if (quick_ && c->quickHead(quick_)) {
        // Served in the waiting room's next round; no bytes of it to wait for.
        returned_.push_back(c);
        wakeWaiting();
        return true;
      }
      ready_.push_back(c);
      queued_ = ready_.size();
      return true;
    }
    c->due = now + (c->holdsBytes() ? header_ : ticks(timing_.keepAliveIdle));
    if (c->holdsBytes()) c->setHeaderDeadline(c->due);
    // Listed before epoll can report it, so that the waiting room finds it
    // in its place.
    returned_.push_back(c);
    if (!arm(c)) {
      returned_.pop_back();
      return false;
    }
    // The waiting room's thread must wake for this deadline if it sleeps
    // past it.
    if (sleepsUntil_ > c->due) wakeWaiting();
    return true;
  }

  Engine engine_;
  Timing timing_;
  ServerGate gate_;
  ServerQuick quick_;
  int stop_[2] = {-1, -1};
  int ep_ = -1;
  int wake_ = -1;  // an eventfd that wakes the waiting room's thread
  int call_ = -1;  // an eventfd that calls lingering serving threads away
  char listenerTag_ = 0, stopTag_ = 0, wakeTag_ = 0;
  std::atomic<bool> stopping_{false};
  int maxWaiting_ = kMaxWaiting;

  // The waiting room's own, touched by its thread only.
  std::size_t room_ = kMaxWaiting;
  Clock::duration header_{};
  WaitList heads_;            // a request's line and headers are coming, by deadline
  WaitList idle_;             // kept alive between requests, by when they close
  std::vector<Conn*> whole_;  // to be served once this round of events is read
  std::vector<Conn*> gone_;
  bool paused_ = false;  // the listener is not watched
  Clock::time_point resumeAt_{};
  char scratch_[kReadPiece];

  std::mutex mu_;
  std::condition_variable cv_;          // a serving thread ended
  std::condition_variable work_;        // a request is whole, or serving ends
  std::deque<Conn*> ready_;             // requests whole, waiting for a thread
  std::atomic<std::size_t> queued_{0};  // ready_'s size, for the waiting room's count
  std::vector<Conn*> returned_;         // handed back, not yet in their places
  Clock::time_point sleepsUntil_ = Clock::time_point::min();
  bool listenerPaused_ = false;
  bool called_ = false;  // call_ is readable
  int max_ = 64;
  int threads_ = 0;  // serving threads, idle ones included
  std::size_t idleThreads_ = 0;
  std::size_t starting_ = 0;  // threads started that have not looked for work yet
  bool retiring_ = false;     // serve has ended: idle threads end too
  bool finished_ = false;     // nothing goes back to the waiting room any more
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
