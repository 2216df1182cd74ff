#include "http_plain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace crew {

namespace {

using Clock = std::chrono::steady_clock;

// A chunk's size line, extensions included; real ones are a few bytes.
constexpr std::size_t kMaxChunkLine = 4096;
// Replies are read a small piece at a time on the stack; once one has
// brought this much, the rest (a download, a forwarded thread) is read in
// large pieces into a buffer made then, in few calls.
constexpr std::size_t kSmallPiece = 16384;
constexpr std::size_t kLargePiece = std::size_t{256} << 10;
// A file body goes out in pieces of this size: large enough that the reads
// and progress calls cost nothing next to the sending.
constexpr std::size_t kFilePiece = 256 * 1024;
constexpr auto kIdleLimit = std::chrono::seconds(90);

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists the token.
bool listsToken(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    if (sameText(trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// A method or header name: RFC 9110 token characters only.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) == 0 && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// A header value that cannot end its line early or smuggle another header.
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::chrono::steady_clock::duration seconds(double s) {
  // No limit stands for a year, as in the module.
  if (!(s > 0) || s > 365.0 * 86400) s = 365.0 * 86400;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Milliseconds for poll(2), rounded up, at most a day.
int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 86400LL * 1000));
}

// --- idle connections -------------------------------------------------------

class Pool {
 public:
  // An idle connection for key, newest first, or -1. One that the server has
  // closed meanwhile (or that holds bytes nobody asked for) is dropped here.
  int take(const std::string& key) {
    for (;;) {
      int fd = -1;
      std::vector<int> expired;
      {
        std::lock_guard<std::mutex> g(mu_);
        expire(expired);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->key == key) {
            fd = it->fd;
            idle_.erase(std::next(it).base());
            break;
          }
        }
      }
      for (int e : expired) ::close(e);
      if (fd < 0) return -1;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);
    }
  }

  void give(std::string key, int fd, std::size_t keep) {
    std::vector<int> dropped;
    {
      std::lock_guard<std::mutex> g(mu_);
      expire(dropped);
      while (!idle_.empty() && idle_.size() >= keep) {
        dropped.push_back(idle_.front().fd);
        idle_.erase(idle_.begin());
      }
      if (keep > 0) {
        idle_.push_back({std::move(key), fd, Clock::now()});
      } else {
        dropped.push_back(fd);
      }
    }
    for (int e : dropped) ::close(e);
  }

 private:
  struct Idle {
    std::string key;
    int fd;
    Clock::time_point since;
  };
  void expire(std::vector<int>& out) {
    auto limit = Clock::now() - kIdleLimit;
    std::erase_if(idle_, [&](const Idle& e) {
      if (e.since >= limit) return false;
      out.push_back(e.fd);
      return true;
    });
  }
  std::mutex mu_;
  std::vector<Idle> idle_;
};

// Never destroyed: a thread still sending at exit must not find it gone.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// --- one request's limits and its cancellation -------------------------------

// Wakes the request's waits from the thread that cancels it. The cancel
// callback holds it too, so a cancel that comes late never writes into a
// closed (or reused) descriptor.
struct Waker {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
};

enum class Wait { Ready, Slow, Deadline, Canceled, Failed };

class Call {
 public:
  explicit Call(const HttpRequest& req) : req_(req) {
    if (req.timeout > 0) {
      deadline_ = Clock::now() + seconds(req.timeout);
      hasDeadline_ = true;
    }
    if (req.cancel) {
      waker_ = std::make_shared<Waker>();
      req.cancel->onCancel([w = waker_] { w->wake(); });
    }
  }
  ~Call() {
    if (req_.cancel) req_.cancel->clear();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool canceled() const { return req_.cancel && req_.cancel->cancelled(); }

  // Waits until fd is ready for events, at most limit seconds and never past
  // the request's own deadline.
  Wait wait(int fd, short events, double limit) const {
    auto end = Clock::now() + seconds(limit);
    bool overall = false;
    if (hasDeadline_ && deadline_ <= end) {
      end = deadline_;
      overall = true;
    }
    int wakeFd = waker_ ? waker_->fd : -1;
    for (;;) {
      if (canceled()) return Wait::Canceled;
      auto now = Clock::now();
      if (now >= end) return overall ? Wait::Deadline : Wait::Slow;
      int ms = pollMillis(end - now);
      // Without a waker (no descriptor left for one) a cancel is seen at
      // the next look.
      if (req_.cancel && wakeFd < 0) ms = std::min(ms, 100);
      pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
      if (n < 0 && errno != EINTR) return Wait::Failed;
      if (n > 0 && p[0].revents != 0) return Wait::Ready;
    }
  }

  // A connected socket, or why there is none.
  Result<int> connect(const Url& url) const {
    Status why(ErrorCode::connect, "could not connect");
    for (const Address& a : resolve(url.host, url.port)) {
      int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) continue;
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
      if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        Wait w = wait(fd, POLLOUT, req_.connectTimeout);
        if (w == Wait::Ready) {
          int err = 0;
          socklen_t len = sizeof err;
          rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        } else {
          ::close(fd);
          if (w == Wait::Canceled) return Status(ErrorCode::cancelled, "canceled");
          if (w == Wait::Deadline) return Status(ErrorCode::timeout, "timeout");
          if (w != Wait::Slow) return Status(ErrorCode::connect, "could not connect");
          why = Status(ErrorCode::timeout, "connection timed out");
          continue;
        }
      }
      if (rc == 0) {
        tune(fd);
        return fd;
      }
      why = Status(ErrorCode::connect, "could not connect");
      ::close(fd);
    }
    return why;
  }

 private:
  struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
  };

  // Address literals need no resolver (nor its configuration files).
  static std::vector<Address> resolve(const std::string& host, int port) {
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      a.len = sizeof *v4;
      return {a};
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      a.len = sizeof *v6;
      return {a};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::vector<Address> out;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
    for (addrinfo* p = found; p; p = p->ai_next) {
      if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address x;
      std::memcpy(&x.addr, p->ai_addr, p->ai_addrlen);
      x.len = p->ai_addrlen;
      out.push_back(x);
    }
    ::freeaddrinfo(found);
    return out;
  }

  static void tune(int fd) {
    int yes = 1;
    // The request goes out in one piece, and a reply's last bytes are not
    // held back waiting for an acknowledgement.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // An event stream stays open for hours: a peer gone without a word is
    // found out.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    int idle = 30;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }

  const HttpRequest& req_;
  Clock::time_point deadline_{};
  bool hasDeadline_ = false;
  std::shared_ptr<Waker> waker_;
};

// --- the request ---------------------------------------------------------------

bool bodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The request line and headers; invalid for a request that cannot be sent
// as given. Framing is this client's own: the caller's Content-Length,
// Transfer-Encoding and Connection are not sent.
Result<std::string> requestHead(const HttpRequest& req, const Url& url, bool keep) {
  if (!isToken(req.method)) return Status(ErrorCode::invalid, "invalid request method");
  if (req.bodyFile) {
    const FileBody& f = *req.bodyFile;
    if (req.body) return Status(ErrorCode::invalid, "a request with two bodies");
    if (f.fd < 0 || f.offset < 0 || f.length < 0) return Status(ErrorCode::invalid, "invalid file body");
  }
  std::string fields;
  bool hasHost = false, hasAccept = false, hasType = false;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name) || !isFieldValue(value)) return Status(ErrorCode::invalid, "invalid request header");
    if (sameText(name, "Content-Length") || sameText(name, "Transfer-Encoding") || sameText(name, "Connection")) {
      continue;
    }
    hasHost = hasHost || sameText(name, "Host");
    hasAccept = hasAccept || sameText(name, "Accept");
    hasType = hasType || sameText(name, "Content-Type");
    fields += name;
    fields += ": ";
    fields += value;
    fields += "\r\n";
  }
  std::string head = req.method + " " + url.target + " HTTP/1.1\r\n";
  if (!hasHost) {
    head += "Host: ";
    head += url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    if (url.port != 80) head += ":" + std::to_string(url.port);
    head += "\r\n";
  }
  head += fields;
  if (!hasAccept) head += "Accept: */*\r\n";
  if (req.body || req.bodyFile) {
    if (!hasType) head += "Content-Type: application/octet-stream\r\n";
    std::uint64_t length = req.body ? req.body->size() : static_cast<std::uint64_t>(req.bodyFile->length);
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  } else if (bodyMethod(req.method)) {
    head += "Content-Length: 0\r\n";
  }
  if (!keep) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// One request and its reply on one connection.
class Exchange {
 public:
  Exchange(const Call& call, const HttpRequest& req, int fd, HttpResponse& out)
      : call_(call), req_(req), fd_(fd), out_(out) {}

  bool run(const std::string& head) {
    if (req_.bodyFile) {
      if (!sendFileBody(head) && !cutShort_) return false;
    } else {
      std::string_view body = req_.body ? std::string_view(*req_.body) : std::string_view();
      if (!sendAll(head, body)) return false;
    }
    Head h;
    // Interim replies (100 Continue, 103 Early Hints) precede the real one.
    do {
      if (!readHead(h)) {
        // A peer gone without a reply: the write's error says more.
        if (cutShort_) out_.error = writeError_;
        return false;
      }
    } while (h.status >= 100 && h.status < 200 && h.status != 101);
    if (cutShort_) out_.error = Status();
    out_.status = h.status;
    out_.headers = std::move(h.headers);
    if (req_.onHead) req_.onHead(out_.status, out_.headers);
    return readBody(h.status, h.minor);
  }

  // Nothing of a reply came and the connection was found closed: a kept one
  // that the server had closed meanwhile, worth one more try.
  bool stale() const { return stale_; }
  // The reply ended where its framing said, with nothing after it, and both
  // sides keep the connection.
  bool reusable() const { return reusable_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  struct Head {
    int status = 0;
    int minor = 1;  // HTTP/1.minor
    Headers headers;
  };

  void failWait(Wait w, const char* slow, const char* failed) {
    switch (w) {
      case Wait::Slow:
        out_.error = Status(ErrorCode::timeout, slow);
        break;
      case Wait::Deadline:
        out_.error = Status(ErrorCode::timeout, "timeout");
        break;
      case Wait::Canceled:
        out_.error = Status(ErrorCode::cancelled, "canceled");
        break;
      default:
        out_.error = Status(ErrorCode::io, failed);
        break;
    }
  }

  // Whether the peer has sent something (or gone) without waiting.
  bool readableNow() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The head, then the file's bytes piece by piece, never more than one
  // piece in memory. A peer that answers before the body is all sent (a
  // refusal that does not wait for it), or that closes while it comes, ends
  // the sending: what it answered is read as the reply (cutShort_), and the
  // connection is not kept.
  bool sendFileBody(std::string_view head) {
    const FileBody& f = *req_.bodyFile;
    std::string piece(static_cast<std::size_t>(std::min(f.length, static_cast<std::int64_t>(kFilePiece))), '\0');
    std::int64_t at = f.offset;
    std::int64_t left = f.length;
    std::string_view pending = head;
    for (;;) {
      if (pending.empty()) {
        if (left == 0) return true;
        if (call_.canceled()) {
          out_.error = Status(ErrorCode::cancelled, "canceled");
          return false;
        }
        if (readableNow()) {
          cutShort_ = true;
          writeError_ = Status(ErrorCode::io, "write failed: the server answered before the whole body");
          return false;
        }
        auto want = static_cast<std::size_t>(std::min(left, static_cast<std::int64_t>(piece.size())));
        ssize_t n = ::pread(f.fd, piece.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out_.error = Status(ErrorCode::io, std::string("could not read the file: ") + std::strerror(errno));
          return false;
        }
        if (n == 0) {
          out_.error = Status(ErrorCode::io, "the file ended before the declared length");
          return false;
        }
        auto got = static_cast<std::size_t>(n);
        if (f.onRead) f.onRead(got);
        at += n;
        left -= n;
        pending = std::string_view(piece.data(), got);
      }
      ssize_t n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait w = call_.wait(fd_, POLLOUT | POLLIN, req_.writeTimeout);
        if (w != Wait::Ready) {
          failWait(w, "write timed out", "write failed");
          return false;
        }
        if (readableNow()) {
          cutShort_ = true;
          writeError_ = Status(ErrorCode::io, "write failed: the server answered before the whole body");
          return false;
        }
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) cutShort_ = true;
      writeError_ = out_.error = Status(ErrorCode::io, "write failed");
      return false;
    }
  }

  bool sendAll(std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = body.empty() ? 1 : 2;
    while (m.msg_iovlen > 0) {
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        auto left = static_cast<std::size_t>(n);
        while (m.msg_iovlen > 0 && left >= m.msg_iov->iov_len) {
          left -= m.msg_iov->iov_len;
          ++m.msg_iov;
          --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
          m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
          m.msg_iov->iov_len -= left;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait w = call_.wait(fd_, POLLOUT, req_.writeTimeout);
        if (w != Wait::Ready) {
          failWait(w, "write timed out", "write failed");
          return false;
        }
        continue;
      }
      stale_ = errno == EPIPE || errno == ECONNRESET;
      out_.error = Status(ErrorCode::io, "write failed");
      return false;
    }
    return true;
  }

  // Reads what has come into buf_ (after the unread part); false at the end
  // of the connection (ended_) or on failure (with the error set).
  bool fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char small[kSmallPiece];
    char* piece = small;
    std::size_t room = sizeof small;
    if (received_ >= kLargePiece) {
      if (!large_) large_ = std::make_unique_for_overwrite<char[]>(kLargePiece);
      piece = large_.get();
      room = kLargePiece;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, piece, room, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(piece, static_cast<std::size_t>(n));
        received_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        ended_ = true;
        stale_ = received_ == 0;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait w = call_.wait(fd_, POLLIN, req_.readTimeout);
        if (w != Wait::Ready) {
          failWait(w, "read timed out", "read failed");
          return false;
        }
        continue;
      }
      stale_ = received_ == 0 && errno == ECONNRESET;
      out_.error = Status(ErrorCode::io, "read failed");
      return false;
    }
  }

  // fill() for a reply that is not whole yet: the end of the connection is
  // an error there.
  bool more() {
    if (fill()) return true;
    if (ended_) out_.error = Status(ErrorCode::io, "read failed: connection closed early");
    return false;
  }

  bool bad(const std::string& what) {
    out_.error = Status(ErrorCode::parse, "bad reply: " + what);
    return false;
  }

  bool readHead(Head& h) {
    // Empty lines before a status line are tolerated.
    std::size_t scanned = 0;
    for (;;) {
      while (pos_ < buf_.size() && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_;
      std::size_t end = std::string::npos;
      for (std::size_t i = pos_ + scanned; i < buf_.size(); ++i) {
        if (buf_[i] != '\n') continue;
        if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
          end = i + 2;
          break;
        }
        if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
          end = i + 3;
          break;
        }
      }
      std::size_t have = (end == std::string::npos ? buf_.size() : end) - pos_;
      if (have > kMaxReplyHead) {
        out_.error = Status(ErrorCode::parse, "reply headers larger than " + std::to_string(kMaxReplyHead) + " bytes");
        return false;
      }
      if (end != std::string::npos) {
        std::string_view text(buf_.data() + pos_, end - pos_);
        pos_ = end;
        return parseHead(text, h);
      }
      // The last two bytes may begin the blank line.
      scanned = buf_.size() - pos_ >= 2 ? buf_.size() - pos_ - 2 : 0;
      if (!more()) return false;
    }
  }

  bool parseHead(std::string_view text, Head& h) {
    h = Head{};
    bool first = true;
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (first) {
        first = false;
        // HTTP/1.x 200 [reason]
        if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ' ||
            (line.size() > 12 && line[12] != ' ')) {
          return bad("status line");
        }
        int status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
          if (line[i] < '0' || line[i] > '9') return bad("status line");
          status = status * 10 + (line[i] - '0');
        }
        if (status < 100) return bad("status line");
        h.status = status;
        h.minor = line[7] - '0';
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return bad("header line");
      h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    if (first) return bad("status line");
    return true;
  }

  // Hands a piece of the body over, or keeps it.
  bool deliver(std::string_view piece) {
    if (piece.empty()) return true;
    bodyBytes_ += piece.size();
    if (bodyBytes_ > req_.maxBody) return tooLargeError();
    if (req_.onBody) {
      if (!req_.onBody(piece)) {
        out_.error = Status(ErrorCode::cancelled, "stopped");
        return false;
      }
      return true;
    }
    out_.body.append(piece);
    return true;
  }

  bool tooLargeError() {
    tooLarge_ = true;
    out_.error = Status(ErrorCode::parse, "reply body larger than " + std::to_string(req_.maxBody) + " bytes");
    return false;
  }

  // Up to n bytes of what is buffered, or of what comes next.
  bool takeSome(std::size_t n, std::string_view& piece, bool endIsError) {
    if (pos_ == buf_.size() && !(endIsError ? more() : fill())) return false;
    std::size_t k = std::min(n, buf_.size() - pos_);
    piece = std::string_view(buf_.data() + pos_, k);
    pos_ += k;
    return true;
  }

  // The next line of the chunk framing, without its line end.
  bool readLine(std::string& line, std::size_t limit, const char* what) {
    std::size_t scanned = 0;
    for (;;) {
      auto nl = buf_.find('\n', pos_ + scanned);
      if (nl != std::string::npos) {
        if (nl - pos_ > limit) return bad(what);
        line.assign(buf_, pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = nl + 1;
        return true;
      }
      if (buf_.size() - pos_ > limit) return bad(what);
      scanned = buf_.size() - pos_;
      if (!more()) return false;
    }
  }

  bool readBody(int status, int minor) {
    const Headers& headers = out_.headers;
    bool noBody = req_.method == "HEAD" || status == 204 || status == 304 || status < 200;
    std::string te = headerValue(headers, "Transfer-Encoding");
    bool chunked = false, toClose = false;
    std::uint64_t length = 0;
    if (noBody) {
      // framing says nothing here
    } else if (!te.empty()) {
      // Chunked only as the last coding; any other ends with the connection.
      auto comma = te.rfind(',');
      chunked = sameText(trimmed(std::string_view(te).substr(comma == std::string::npos ? 0 : comma + 1)), "chunked");
      toClose = !chunked;
    } else if (auto declared = contentLength(headers)) {
      if (*declared == kBadLength) return bad("Content-Length");
      length = *declared;
    } else {
      toClose = true;
    }

    bool done = false;
    if (noBody) {
      done = true;
    } else if (chunked) {
      done = readChunked();
    } else if (toClose) {
      for (;;) {
        std::string_view piece;
        if (!takeSome(SIZE_MAX, piece, false)) {
          done = ended_;
          break;
        }
        if (!deliver(piece)) break;
      }
    } else {
      if (length > req_.maxBody) return tooLargeError();
      // One allocation for a body kept whole, not one per doubling.
      if (!req_.onBody) out_.body.reserve(static_cast<std::size_t>(length));
      done = true;
      while (length > 0) {
        std::string_view piece;
        if (!takeSome(static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX)), piece, true) ||
            !deliver(piece)) {
          done = false;
          break;
        }
        length -= piece.size();
      }
    }
    if (!done) return false;

    std::string connection = headerValue(headers, "Connection");
    bool keptByServer = minor >= 1 ? !listsToken(connection, "close") : listsToken(connection, "keep-alive");
    reusable_ = !toClose && keptByServer && pos_ == buf_.size() && status >= 200 && !cutShort_;
    return true;
  }

  bool readChunked() {
    std::string line;
    for (;;) {
      if (!readLine(line, kMaxChunkLine, "chunk size")) return false;
      // size [; extensions]
      std::string_view sizeText = trimmed(std::string_view(line).substr(0, line.find(';')));
      if (sizeText.empty() || sizeText.size() > 15) return bad("chunk size");
      std::uint64_t size = 0;
      for (char c : sizeText) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return bad("chunk size");
        size = size * 16 + static_cast<std::uint64_t>(d);
      }
      if (size == 0) break;
      if (size > req_.maxBody || bodyBytes_ + size > req_.maxBody) return tooLargeError();
      while (size > 0) {
        std::string_view piece;
        if (!takeSome(static_cast<std::size_t>(size), piece, true) || !deliver(piece)) return false;
        size -= piece.size();
      }
      if (!readLine(line, 1, "chunk end")) return false;
      if (!line.empty()) return bad("chunk end");
    }
    // Trailers, up to the blank line; their fields are not used.
    std::size_t trailers = 0;
    for (;;) {
      if (!readLine(line, kMaxReplyHead, "trailer")) return false;
      if (line.empty()) return true;
      trailers += line.size();
      if (trailers > kMaxReplyHead) return bad("trailers too large");
    }
  }

  static constexpr std::uint64_t kBadLength = UINT64_MAX;

  // The declared body length; kBadLength when the values are no number or
  // disagree.
  static std::optional<std::uint64_t> contentLength(const Headers& headers) {
    std::optional<std::uint64_t> out;
    for (const auto& [name, value] : headers) {
      if (!sameText(name, "Content-Length")) continue;
      std::string_view rest = value;
      while (true) {
        auto comma = rest.find(',');
        std::string_view v = trimmed(rest.substr(0, comma));
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
          return kBadLength;
        }
        std::uint64_t n = 0;
        for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (out && *out != n) return kBadLength;
        out = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return out;
  }

  const Call& call_;
  const HttpRequest& req_;
  int fd_;
  HttpResponse& out_;
  std::string buf_;
  std::unique_ptr<char[]> large_;
  std::size_t pos_ = 0;
  std::size_t received_ = 0;   // bytes of the reply read, framing included
  std::size_t bodyBytes_ = 0;  // bytes of the body
  bool ended_ = false;
  bool stale_ = false;
  bool cutShort_ = false;  // the body's sending ended early, the peer's doing
  Status writeError_;
  bool reusable_ = false;
  bool tooLarge_ = false;
};

}  // namespace

HttpResponse sendPlain(const HttpRequest& req, const Url& url) {
  HttpResponse out;
  // A streamed reply may be left unread: such a connection is not kept. A
  // file body is sent once only (its progress counts every byte read), so
  // it never risks a kept connection that may have closed meanwhile.
  bool pooled = req.reuse && !req.onBody && !req.bodyFile;
  Result<std::string> head = requestHead(req, url, pooled);
  if (!head.ok()) {
    out.error = head.status();
    return out;
  }
  Call call(req);
  std::string key =
      (url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]") + ":" + std::to_string(url.port);
  int fd = pooled ? pool().take(key) : -1;
  bool kept = fd >= 0;
  for (;;) {
    if (call.canceled()) {
      if (fd >= 0) ::close(fd);
      out.error = Status(ErrorCode::cancelled, "canceled");
      return out;
    }
    if (fd < 0) {
      Result<int> connected = call.connect(url);
      if (!connected.ok()) {
        out.error = connected.status();
        return out;
      }
      fd = *connected;
    }
    Exchange x(call, req, fd, out);
    bool ok = x.run(*head);
    if (ok && !call.canceled()) {
      if (pooled && x.reusable()) {
        pool().give(key, fd, req.keepIdle);
      } else {
        ::close(fd);
      }
      return out;
    }
    ::close(fd);
    fd = -1;
    if (!ok && kept && x.stale() && !call.canceled()) {
      kept = false;
      out = HttpResponse{};
      continue;
    }
    if (call.canceled() && !x.tooLarge()) out.error = Status(ErrorCode::cancelled, "canceled");
    if (out.error.ok()) out.error = Status(ErrorCode::io, "request failed");
    out.body.clear();
    return out;
  }
}

}  // namespace crew
