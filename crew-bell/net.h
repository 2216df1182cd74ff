// The program's network and crypto layer: HTTP client and server, SHA-256 and
// secure random bytes.
//
// The HTTP and TLS libraries take longer to load than a hook command may
// spend starting, so they live in a module of their own (libkelvra-net.so,
// beside the executable), loaded on first use of what only it has: https
// and proxied requests, the server, random bytes. Plain http requests that
// go direct (the hub and a local team server on loopback, which is what
// hooks talk to) and SHA-256 are the program's own and load nothing.
// Programs that link the module's code directly (the tests, the local team
// server) use it without loading anything.
#pragma once

#include "result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crew {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Equal when ASCII letters are compared without case (header names, schemes).
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The first value of a header, names compared without case; empty when absent.
std::string headerValue(const Headers& headers, std::string_view name);

// Lets another thread stop a request in flight.
class Cancel {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  // Runs stop now when already cancelled, else when cancel() comes; clear()
  // forgets it again.
  void onCancel(std::function<void()> stop);
  void clear();

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::function<void()> stop_;
};

// A request body read from a file piece by piece, so that a file of any
// size goes out without being held in memory.
struct FileBody {
  int fd = -1;  // read with pread(2) from offset on; it stays the caller's
  std::int64_t offset = 0;
  std::int64_t length = 0;  // the declared Content-Length
  // Called with each piece's size once it has been read from the file, before
  // it is sent: the caller's progress.
  std::function<void(std::size_t)> onRead;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::optional<std::string> body;
  // Instead of body (a request with both is invalid). A file that ends before
  // the declared length fails the request (io), its body cut short.
  std::optional<FileBody> bodyFile;
  double timeout = 0;  // whole request, body included; 0 for none
  double connectTimeout = 30;
  double readTimeout = 70;  // longest wait for the next bytes
  // Longest wait for the connection to take more of the request; 0 for none
  // (a file transfer is watched for progress by its caller instead).
  double writeTimeout = 30;
  // A reply body longer than this fails the request (never a cut body).
  std::size_t maxBody = static_cast<std::size_t>(-1);
  // When set, the body is handed over piece by piece instead of kept; false
  // from it ends the request.
  std::function<bool(std::string_view)> onBody;
  // When set, called once with the status and headers before any body.
  std::function<void(int, const Headers&)> onHead;
  std::shared_ptr<Cancel> cancel;
  // Keep the connection for later requests to the same origin.
  bool reuse = true;
  // How many idle connections the process keeps when this one is given back
  // (the oldest go first): a client that runs many requests at once keeps
  // one for each.
  std::size_t keepIdle = 4;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // Failed when no whole reply arrived; its code says why (timeout, connect,
  // tls, io, parse for a reply that breaks its framing or limits, cancelled
  // for a Cancel or an onBody that said stop, invalid for a request that
  // cannot be sent).
  Status error;
  bool ok() const { return error.ok(); }
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct ServerRequest {
  std::string method;
  std::string path;  // percent-decoded
  // The request target as sent, path and query undecoded: an id that holds
  // "%2F" is still one segment here.
  std::string target;
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  // The value of a route's "{id}" segment, set by the program's router.
  std::string pathParam;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // The first value of a query parameter, and whether it was there.
  std::optional<std::string> param(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  Headers headers;
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Sees a request's line and headers before a byte of its body is read (the
// body it is given is empty). True lets the request on to the handler; false
// means the gate has answered in the reply, and the connection closes after
// that answer, its body unread.
using ServerGate = std::function<bool(const ServerRequest&, ServerResponse&)>;
// Whether a request without a body, by its method and its path as sent, is
// answered at once: from what the process holds or a short read of a local
// file, never waiting on the network, another process or a client.
using ServerQuick = std::function<bool(std::string_view method, std::string_view path)>;

// The largest request body a server takes; a longer one is answered 413 and
// its connection closed. Chunk framing counts towards it, up to an eighth more.
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds to host on a port the system chooses; the port, or -1.
  virtual int bindAnyPort(const std::string& host) = 0;
  // Serves every request until stop(); false when serving could not start.
  // Connections wait for their next request's line and headers without a
  // thread; a request whose head is whole is served on one of a few threads
  // (see setMaxConnections), reused from one request to the next, or by the
  // waiting thread itself when it is quick (see setQuick). Returns
  // once every connection has ended.
  virtual bool serve(ServerHandler handler) = 0;
  virtual void stop() = 0;
  // Limit for the whole of a request's line and headers, counted from when
  // the server starts waiting for them (for a kept-alive connection, from the
  // request's first byte). Bodies and replies are not held to it.
  virtual void setHeaderTimeout(double seconds) = 0;
  // Off: every connection closes after one request, so stop() returns at once.
  virtual void setKeepAlive(bool on) = 0;
  // Runs before every request's body is read; set before serve().
  virtual void setGate(ServerGate gate) = 0;
  // Requests served at once (64 unless set). Further ones, their heads
  // whole, wait until a served one is answered.
  virtual void setMaxConnections(int n) = 0;
  // Connections held while their next request's line and headers come in,
  // or whose whole request waits to be served (4,096 unless set; fewer when
  // the open-files limit leaves too few descriptors for them); set before
  // serve(). A new connection past it makes the one waiting longest close,
  // an idle kept-alive one first.
  virtual void setMaxWaiting(int n) = 0;
  // Requests this calls quick are served by the thread that waits for the
  // connections, in the round in which their heads came whole, without
  // waking a serving thread: many kept-alive clients asking for them often
  // cost about one wake-up per round instead of one per request. Set before
  // serve().
  virtual void setQuick(ServerQuick quick) = 0;
};

class Net {
 public:
  virtual ~Net() = default;
  virtual HttpResponse send(const HttpRequest& req) = 0;
  virtual std::unique_ptr<HttpServer> server() = 0;
  virtual std::string sha256(std::string_view data) = 0;  // 32 raw bytes
  // n bytes from the secure random source; empty on failure.
  virtual std::string randomBytes(std::size_t n) = 0;
};

// The process's network layer, loading the module when first needed. When
// the module cannot be loaded, what needs it fails with a clear error.
Net& net();

// Encodings the program needs around the network.
std::string base64url(std::string_view bytes);  // unpadded
std::string base64(std::string_view bytes);     // padded
std::string hexLower(std::string_view bytes);
std::string urlEncode(std::string_view text);  // query component escaping
// Percent escapes decoded; "+" is a space in queries, itself in paths.
std::string urlDecode(std::string_view text, bool plusIsSpace = true);
// "a=1&b=2" with names in sorted order.
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields);
// The query pairs of "a=1&b=2", decoded.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  int port = 0;
  std::string target;  // path and query, at least "/"
  std::string userinfo;
};
// Only http and https URLs parse.
std::optional<Url> parseUrl(std::string_view url);

// The proxy for a URL from the environment (https_proxy / HTTPS_PROXY,
// http_proxy / HTTP_PROXY, no_proxy / NO_PROXY); loopback hosts never go
// through one.
std::optional<Url> proxyFor(const Url& url);

// n secure random bytes in base64url without padding.
std::string token(std::size_t n);

}  // namespace crew

// The module's entry point.
extern "C" __attribute__((visibility("default"))) crew::Net* kelvra_net_module();
