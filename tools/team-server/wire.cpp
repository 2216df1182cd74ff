/*
 * Carries HTTP exchanges over one socket, from the optional TLS handshake through the request head
 * and body to the answer and the close. readHead takes bytes in blocks and leaves what follows the
 * head in pending_, which readSome and the next readHead use up before they touch the socket. Once
 * acceptTls has set ssl_, receive and writeAll go through OpenSSL, so it has to come before the
 * first read or write. lingerClose ends all writing and is meant as the last step before the
 * destructor.
 */
#include "wire.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "codec.h"

namespace teamserver::wire {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// How long a head may take once it has begun, and how long a closing
// connection is read from after an early answer.
constexpr std::chrono::milliseconds kHeadTime{30000};
// The first bounds each silence, the second the whole linger. The total is looked at between
// reads, so a wait begun just before it runs out can add up to two seconds.
constexpr std::chrono::milliseconds kLingerIdle{2000};
constexpr std::chrono::milliseconds kLingerTotal{10000};

std::string trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return "";
  std::size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// Expects text that includes the line end of the request line. That line must have exactly two
// spaces: "GET /a HTTP/1.1" splits at 3 and 6. On false, head may be partly filled and is not to
// be used.
bool parseHead(std::string_view text, Head& head) {
  std::size_t eol = text.find('\n');
  std::string line = std::string(text.substr(0, eol));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::size_t s1 = line.find(' ');
  std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos) return false;
  head.method = line.substr(0, s1);
  head.target = line.substr(s1 + 1, s2 - s1 - 1);
  head.version = line.substr(s2 + 1);
  if (head.method.empty() || head.target.empty() || head.target.front() != '/' ||
      head.version.rfind("HTTP/1.", 0) != 0) {
    return false;
  }
  head.headers.clear();
  std::size_t pos = eol + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    pos = end + 1;
    if (l.empty()) break;
    std::size_t colon = l.find(':');
    // Only the first colon divides, so "Host: h:80" keeps "h:80" as its value. A line with no
    // colon or no name spoils the whole head.
    if (colon == std::string_view::npos || colon == 0) return false;
    head.headers.emplace_back(std::string(l.substr(0, colon)), trim(l.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// The pointer leads into headers and holds only as long as that list is unchanged.
const std::string* Head::header(std::string_view name) const {
  std::string want = toLower(name);
  for (const auto& [k, v] : headers) {
    if (toLower(k) == want) return &v;
  }
  return nullptr;
}

// Without a Connection header, HTTP/1.0 closes and later versions stay open. For 1.0 the value
// must be exactly "keep-alive"; otherwise "close" anywhere in it is enough, as in "te, close".
bool Head::keepAlive() const {
  const std::string* c = header("Connection");
  std::string value = c ? toLower(*c) : "";
  if (version == "HTTP/1.0") return value == "keep-alive";
  return value.find("close") == std::string::npos;
}

Conn::Conn(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

Conn::~Conn() {
  if (ssl_) {
    // TLS's closing message, so that a body that runs until the connection
    // ends reads as whole.
    if (tlsOpen_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::close(fd_);
}

bool Conn::acceptTls(SSL_CTX* ctx, std::chrono::milliseconds timeout) {
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
  // Lets a write succeed with only part of the data taken; writeAllTls moves on by the count it
  // gets.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an error left from an earlier call
    // would be taken for this one's.
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) {
      tlsOpen_ = true;
      return true;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      // A client that does not trust the certificate ends here; that is
      // its business, not a fault of the server's.
      ERR_clear_error();
      return false;
    }
    if (await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout) != Ready::Yes) return false;
  }
}

Conn::Ready Conn::await(short events, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Counted from a fixed end, so a signal does not restart the wait: 2000 ms interrupted after
    // 500 go on with 1500. A negative value would make poll wait without limit, hence the floor of
    // 0.
    int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    // The wake descriptor is looked at before the socket, so a stop wins even when data is ready.
    // It is never read here, so it stays readable for later waits too.
    if (n < 0 || fds[1].revents) return Ready::Stopped;
    if (n == 0) return Ready::TimedOut;
    // An error or hang-up shows as readiness: the read or write that
    // follows reports it.
    return Ready::Yes;
  }
}

Conn::Read Conn::readHead(Head& head, std::chrono::milliseconds idle) {
  auto started = std::chrono::steady_clock::time_point{};
  char buf[8192];
  for (;;) {
    std::size_t end = pending_.find("\r\n\r\n");
    std::size_t skip = 4;
    // A head with bare line feeds is taken too, and the earlier ending wins. When no "\r\n\r\n"
    // was found, end is npos, the largest value, so any "\n\n" comes before it.
    if (std::size_t lf = pending_.find("\n\n"); lf != std::string::npos && lf < end) {
      end = lf;
      skip = 2;
    }
    if (end != std::string::npos) {
      bool ok = parseHead(std::string_view(pending_).substr(0, end + skip), head);
      pending_.erase(0, end + skip);
      return ok ? Read::Ok : Read::Bad;
    }
    if (pending_.size() > kMaxHead) return Read::TooLarge;
    auto wait = idle;
    if (!pending_.empty()) {
      // Set once, when bytes of this head are first seen, so the time left shrinks over the reads:
      // ten seconds later, 20 of the 30 remain.
      if (started == std::chrono::steady_clock::time_point{}) started = std::chrono::steady_clock::now();
      wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(started + kHeadTime - std::chrono::steady_clock::now());
    }
    long n = receive(buf, sizeof buf, wait);
    if (n == kWaitEnded) return Read::Closed;
    // An end between requests is an ordinary close; one in the middle of a head is a broken
    // request.
    if (n <= 0) return pending_.empty() ? Read::Closed : Read::Bad;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

long Conn::readSome(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  // Returns at once with what is held, even if that is less than n: with 100 bytes pending and
  // room for 8192 the answer is 100.
  if (!pending_.empty()) {
    std::size_t k = std::min(n, pending_.size());
    pending_.copy(buf, k);
    pending_.erase(0, k);
    return static_cast<long>(k);
  }
  long got = receive(buf, n, timeout);
  return got == kWaitEnded ? -1 : got;
}

long Conn::receive(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  short want = POLLIN;
  for (bool first = true;; first = false) {
    // What TLS has taken off the socket already does not show in poll. Once
    // TLS has asked for more, what it holds is part of a record: wait.
    bool held = first && ssl_ && SSL_has_pending(ssl_);
    if (!held && await(want, timeout) != Ready::Yes) return kWaitEnded;
    if (!ssl_) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return got < 0 ? -1 : static_cast<long>(got);
    }
    std::size_t got = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return static_cast<long>(got);
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        want = POLLIN;
        continue;
      // TLS may have to send before it can read on, so the next wait is for room to write.
      case SSL_ERROR_WANT_WRITE:
        want = POLLOUT;
        continue;
      // The peer ended TLS properly. tlsOpen_ stays true, so our own closing message can still be
      // sent.
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        tlsOpen_ = false;
        ERR_clear_error();
        return -1;
    }
  }
}

bool Conn::writeAllTls(std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    std::size_t put = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (r == 1) {
      data.remove_prefix(put);
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      tlsOpen_ = false;
      ERR_clear_error();
      return false;
    }
    // A write that was not taken is made again with the same bytes.
    if (await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout) != Ready::Yes) return false;
  }
  return true;
}

// The timeout bounds each wait, not the whole write, so a slow peer that keeps taking bytes is not
// cut off. After false, part of the data may already have gone out.
bool Conn::writeAll(std::string_view data, std::chrono::milliseconds timeout) {
  if (ssl_) return writeAllTls(data, timeout);
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (await(POLLOUT, timeout) != Ready::Yes) return false;
  }
  return true;
}

void Conn::stall(std::chrono::milliseconds ms) {
  // POLLRDHUP alone: data the peer sent meanwhile must not end the stall,
  // only its going away.
  pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
  auto until = std::chrono::steady_clock::now() + ms;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The cap keeps the value within an int. A longer stall just goes round again, since a poll
    // that times out returns 0 and the clock is checked anew.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return;
  }
}

void Conn::lingerClose() {
  // Has to come before SHUT_WR, after which nothing more can be sent. Clearing tlsOpen_ keeps the
  // destructor from sending it a second time.
  if (tlsOpen_) SSL_shutdown(ssl_);
  tlsOpen_ = false;
  ::shutdown(fd_, SHUT_WR);
  pending_.clear();
  // What still comes is thrown away as it arrives, without decrypting it:
  // none of it is used.
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + kLingerTotal;
  while (std::chrono::steady_clock::now() < until) {
    if (await(POLLIN, kLingerIdle) != Ready::Yes) return;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
  }
}

// A status not listed gets the plain word "Status", so the result is never empty.
std::string reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace teamserver::wire
