#include "team_server.h"

#include "acks.h"
#include "clock.h"
#include "answer.h"
#include "codec.h"
#include "events.h"
#include "model.h"
#include "oauth.h"
#include "replies.h"
#include "storage.h"
#include "test_ca.h"
#include "upstream.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <list>
#include <system_error>
#include <thread>

namespace teamserver {
namespace {

constexpr std::string_view kApiPrefix = "/api/david/v1";
constexpr std::string_view kControlPrefix = "/_control/";
constexpr std::size_t kMaxLastEventId = 1024;

// One thread per connection: an open event stream holds its thread for as
// long as the client listens, and must never keep other requests waiting.
// Threads are joined rather than detached so that none outlives the server.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    reapLocked();
    auto& w = workers_.emplace_back();
    try {
      w.thread = std::thread([this, &w, fn] {
        // TLS writes to the socket without MSG_NOSIGNAL: a client gone
        // mid-answer must end this connection, not the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        fn();
        std::lock_guard<std::mutex> l(mu_);
        w.done = true;
      });
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accepting thread
      // rather than drop it.
      workers_.pop_back();
      fn();
    }
  }
  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Worker> workers_;
};

std::string queryText(const std::string& target) {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Answer notFound() { return jsonAnswer(404, json{{"detail", "Not Found"}}); }

Answer notAuthenticated() {
  Answer a = jsonAnswer(401, json{{"detail", "Not authenticated"}});
  a.headers.emplace_back("WWW-Authenticate", "Bearer");
  return a;
}

Answer lastEventIdTooLong() { return jsonAnswer(400, json{{"detail", "Last-Event-ID too long"}}); }

Answer methodNotAllowed(const std::string& allow) {
  Answer a = jsonAnswer(405, json{{"detail", "Method Not Allowed"}});
  a.headers.emplace_back("Allow", allow);
  return a;
}

void send(const Answer& a, httplib::Response& res) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (!a.body.empty() || !a.contentType.empty()) {
    res.set_content(a.body, a.contentType.empty() ? "application/octet-stream" : a.contentType);
  }
}

// The host as it goes into the base URL; a wildcard address is reached
// through loopback.
std::string urlHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// httplib (a compiled library here) listens with a queue of 5 connections:
// a client that opens dozens at once loses the surplus for a second, until
// its SYN is sent again. listen() once more on the bound socket sets the
// longest queue the system allows.
void lengthenListenQueue(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage addr{};
    socklen_t addrSize = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrSize) != 0) continue;
    int bound = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                             : -1;
    if (bound == port) ::listen(fd, SOMAXCONN);
  }
}

}  // namespace

struct TeamServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    if (options.listenPath.empty()) options.listenPath = "/";
  }

  void handle(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, const Pairs& query, httplib::Response& res);
  void listen(const httplib::Request& req, httplib::Response& res);
  bool unreadable(const httplib::Request& req, httplib::Response& res);
  bool pump(EventHub::Conn& conn, httplib::DataSink& sink);
  std::optional<std::string> bearerUser(const httplib::Request& req);
  Answer queueEvents(Answer a, const json& queued);
  // What file storage asks of the team data.
  Storage::Membership membership() {
    return [this](const std::string& team, const std::string& u) { return model.memberOf(team, u); };
  }
  Storage::Policy filePolicy() {
    auto [on, limit] = model.filePolicy();
    return Storage::Policy{on, limit, [this](const std::string& team, const std::string& u) {
                             return model.manages(team, u);
                           }};
  }
  void logRequest(const httplib::Request& req, const Pairs& query);
  void appendLog(json entry);
  json requestLog(const Pairs& filter);
  void pause(long long ms);
  void download(const std::string& name, httplib::Response& res);
  void makeServer();

  Options options;
  // An httplib::SSLServer with Options::tls; what keeps it from serving, if
  // anything, for bind() to report.
  std::unique_ptr<httplib::Server> server;
  std::string setupError;
  int port = -1;
  std::string base;
  std::unique_ptr<OAuth> oauth;
  EventHub events;
  Replies replies;
  Acks acks;
  Upstream upstream;
  Clock clock;
  Model model;

  std::mutex logMu;
  json log = json::array();
  // After the log, which its connections write to until it has stopped.
  Storage storage{[this](json entry) { appendLog(std::move(entry)); }};

  std::atomic<bool> stopping{false};
  std::atomic<bool> runEntered{false};
  std::atomic<bool> runExited{false};
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::thread background;
};

void TeamServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Pairs query = parseForm(queryText(req.target));
  const std::string& path = req.path;
  const std::string& method = req.method;
  if (startsWith(path, kControlPrefix)) {
    control(req, query, res);
    return;
  }
  logRequest(req, query);

  Answer a;
  bool oauthPath = path == "/.well-known/oauth-authorization-server" || startsWith(path, "/oauth/");
  // Scripted replies win on the sign-in's paths too: a test holds a token
  // refresh back, or refuses a discovery, this way.
  if (auto scripted = oauthPath ? replies.take(method, path) : std::nullopt) {
    pause(scripted->delayMs);
    send(scripted->answer, res);
    return;
  }
  if (path == "/.well-known/oauth-authorization-server") {
    a = method == "GET" || method == "HEAD" ? jsonAnswer(200, oauth->discovery()) : methodNotAllowed("GET");
  } else if (path == "/oauth/register") {
    a = method == "POST" ? oauth->registerClient(req.get_header_value("Content-Type"), req.body)
                         : methodNotAllowed("POST");
  } else if (path == "/oauth/authorize") {
    a = method == "GET" ? oauth->authorize(query) : methodNotAllowed("GET");
  } else if (path == "/oauth/token") {
    a = method == "POST" ? oauth->token(req.get_header_value("Content-Type"), req.body) : methodNotAllowed("POST");
  } else {
    bool underApi = path == kApiPrefix || startsWith(path, std::string(kApiPrefix) + "/");
    bool listenPath = path == options.listenPath;
    std::optional<std::string> user;
    if (underApi || listenPath) user = bearerUser(req);
    if ((underApi || listenPath) && !user) {
      a = notAuthenticated();
    } else if (const std::string* flag = firstValue(query, "listen");
               listenPath && method == "GET" && flag && *flag == "1") {
      listen(req, res);
      return;
    } else if (auto scripted = replies.take(method, path)) {
      pause(scripted->delayMs);
      a = scripted->answer;
    } else if (!options.downloads.empty() && (method == "GET" || method == "HEAD") &&
               startsWith(path, "/downloads/")) {
      download(path.substr(std::string_view("/downloads/").size()), res);
      return;
    } else if (listenPath && upstream.set()) {
      // Answers are passed on whole, and a standalone event stream never
      // ends: a GET is refused as by a server that offers none.
      a = method == "GET" ? methodNotAllowed("POST, DELETE") : upstream.forward(req);
    } else if (path == std::string(kApiPrefix) + "/files") {
      a = method == "POST" ? storage.call(req.body, *user, membership(), filePolicy()) : methodNotAllowed("POST");
    } else if (method == "POST" && path == std::string(kApiPrefix) + "/ack") {
      // The wait holds only this connection's thread, never the others.
      pause(acks.delayMs());
      a = acks.answer(req.body);
      // A delivered report moves the reporter's receipts: their hub has the
      // messages now.
      if (json b = json::parse(req.body, nullptr, false); a.status < 300 && b.is_object() && b.value("delivered", false)) {
        model.delivered(b.value("ids", json::array()), *user);
      }
    } else if (std::string raw = req.target.substr(0, req.target.find('?'));
               underApi && startsWith(raw, kApiPrefix)) {
      // The model reads the path as sent: httplib has decoded req.path, and
      // an id holding "%2F" must stay one segment.
      auto served = model.serve(method, raw.substr(kApiPrefix.size()), query, req.body, *user);
      a = served ? *served : notFound();
    } else {
      a = notFound();
    }
  }
  send(a, res);
}

// One file of the downloads folder, streamed from disk. Only a plain name
// reaches it (httplib has decoded the path, so "%2F" is a "/" here): no
// listing, nothing above the folder, no hidden file.
void TeamServer::Impl::download(const std::string& name, httplib::Response& res) {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    send(notFound(), res);
    return;
  }
  const std::string file = options.downloads + "/" + name;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    send(notFound(), res);
    return;
  }
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*in) {
    send(notFound(), res);
    return;
  }
  res.status = 200;
  res.set_content_provider(
      size_t(size), name.size() > 5 && name.substr(name.size() - 5) == ".json" ? "application/json" : "application/octet-stream",
      [in](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> chunk(std::min<size_t>(length, 256 * 1024));
        in->seekg(std::streamoff(offset));
        in->read(chunk.data(), std::streamsize(chunk.size()));
        const std::streamsize got = in->gcount();
        if (got <= 0) return false;
        return sink.write(chunk.data(), size_t(got));
      });
}

std::optional<std::string> TeamServer::Impl::bearerUser(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (h.size() <= kScheme.size() || toLower(h.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  return oauth->userOf(h.substr(kScheme.size()));
}

// The model has changed already; the events it made for the new messages
// were checked there, so queueing them cannot be refused.
Answer TeamServer::Impl::queueEvents(Answer a, const json& queued) {
  json body = json::parse(a.body);
  body["events"] = json::array();
  if (!queued.empty()) body["events"] = json::parse(events.inject(queued).body)["ids"];
  return jsonAnswer(a.status, body);
}

void TeamServer::Impl::listen(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> lastEventId;
  if (req.has_header("Last-Event-ID")) lastEventId = req.get_header_value("Last-Event-ID");
  auto admission = events.admit(lastEventId);
  // The team server bounds the header; a client whose cursor has grown
  // beyond that must cope with the refusal.
  if (lastEventId && lastEventId->size() > kMaxLastEventId) {
    send(lastEventIdTooLong(), res);
    return;
  }
  if (admission.unknownRefused) {
    send(jsonAnswer(400, json{{"detail", "unknown Last-Event-ID"}}), res);
    return;
  }
  if (admission.mode == EventHub::Mode::Refuse401) {
    send(notAuthenticated(), res);
    return;
  }
  if (admission.mode == EventHub::Mode::Refuse503) {
    Answer a = jsonAnswer(503, json{{"detail", "Service Unavailable"}});
    if (!admission.retryAfter.empty()) a.headers.emplace_back("Retry-After", admission.retryAfter);
    send(a, res);
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto conn = std::make_shared<EventHub::Conn>(events.open(lastEventId));
  res.set_chunked_content_provider(
      "text/event-stream", [this, conn](size_t, httplib::DataSink& sink) { return pump(*conn, sink); },
      [this](bool) { events.close(); });
}

// httplib gives up on a header line longer than it can read (about 8 KB)
// before any handler runs, and answers a bare 400. On the listen path that
// line is all but certainly an overgrown Last-Event-ID, so the client gets
// the team server's answer to one, and the request is logged with the
// headers read before it. The id itself is lost, so it is not recorded as
// one.
bool TeamServer::Impl::unreadable(const httplib::Request& req, httplib::Response& res) {
  Pairs query = parseForm(queryText(req.target));
  const std::string* flag = firstValue(query, "listen");
  if (req.method != "GET" || req.path != options.listenPath || !flag || *flag != "1") return false;
  logRequest(req, query);
  res.headers.clear();
  send(lastEventIdTooLong(), res);
  return true;
}

// Called by httplib for as long as it returns true; false drops the
// connection, sink.done() ends the response normally.
bool TeamServer::Impl::pump(EventHub::Conn& conn, httplib::DataSink& sink) {
  for (;;) {
    auto next = events.next(conn, std::chrono::milliseconds(100));
    switch (next.kind) {
      case EventHub::Next::Done:
        sink.done();
        return true;
      case EventHub::Next::Send:
        // is_writable() also sees a client that has gone: queued events
        // are not written into a dead connection and lost, they wait for
        // the next.
        if (!sink.is_writable() || !sink.write(next.text.data(), next.text.size())) {
          events.putBack(next);
          return false;
        }
        events.wrote(next);
        conn.lastWrite = EventHub::Clock::now();
        return true;
      case EventHub::Next::Idle:
        if (!sink.is_writable()) return false;
        break;
    }
  }
}

void TeamServer::Impl::logRequest(const httplib::Request& req, const Pairs& query) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's and its own address as pseudo headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string key = toLower(name);
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  json q = json::object();
  for (const auto& [k, v] : query) {
    if (!q.contains(k)) q[k] = v;
  }
  json entry{{"method", req.method}, {"path", req.path},  {"target", req.target},  {"query", q},
             {"headers", headers},   {"body", req.body},  {"at", systemNow()}};
  // Make the texts safe to serve later: a binary body is kept with
  // replacement characters instead of failing every dump of the log.
  entry = json::parse(compact(entry));
  appendLog(std::move(entry));
}

void TeamServer::Impl::appendLog(json entry) {
  std::lock_guard<std::mutex> g(logMu);
  log.push_back(std::move(entry));
}

json TeamServer::Impl::requestLog(const Pairs& filter) {
  const std::string* path = firstValue(filter, "path");
  const std::string* method = firstValue(filter, "method");
  std::lock_guard<std::mutex> g(logMu);
  json out = json::array();
  for (const auto& e : log) {
    if (path && e["path"] != *path) continue;
    if (method && e["method"] != *method) continue;
    out.push_back(e);
  }
  return out;
}

void TeamServer::Impl::pause(long long ms) {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> l(waitMu);
  waitCv.wait_for(l, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
}

void TeamServer::Impl::control(const httplib::Request& req, const Pairs& query, httplib::Response& res) {
  const std::string route = req.path.substr(kControlPrefix.size());
  const std::string& method = req.method;
  json body = json::object();
  if (req.body.empty() && method == "POST" && (route == "events" || route == "replies")) {
    send(errorAnswer(400, "a JSON body is required"), res);
    return;
  }
  if (!req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      send(errorAnswer(400, "the body is not JSON"), res);
      return;
    }
  }
  auto only = [&](const char* allowed, auto&& fn) {
    send(method == allowed ? fn() : methodNotAllowed(allowed), res);
  };

  if (route == "requests") {
    if (method == "GET") {
      send(jsonAnswer(200, requestLog(query)), res);
    } else if (method == "DELETE") {
      std::lock_guard<std::mutex> g(logMu);
      log = json::array();
      send(jsonAnswer(200, json{{"cleared", true}}), res);
    } else {
      send(methodNotAllowed("GET, DELETE"), res);
    }
  } else if (route == "events") {
    only("POST", [&] { return events.inject(body); });
  } else if (route == "streams") {
    only("GET", [&] { return jsonAnswer(200, events.streams()); });
  } else if (route == "streams/end") {
    only("POST", [&] {
      events.endAll();
      return jsonAnswer(200, events.streams());
    });
  } else if (route == "stream") {
    if (method == "GET") {
      send(jsonAnswer(200, events.settings()), res);
    } else {
      only("POST", [&] { return events.configure(body); });
    }
  } else if (route == "oauth") {
    if (method == "GET") {
      send(jsonAnswer(200, oauth->switches()), res);
    } else {
      only("POST", [&] { return oauth->setSwitches(body); });
    }
  } else if (route == "tokens") {
    only("POST", [&] { return oauth->mint(body); });
  } else if (route == "tokens/revoke") {
    only("POST", [&] {
      oauth->revokeAccessTokens();
      return jsonAnswer(200, json{{"revoked", true}});
    });
  } else if (route == "replies") {
    if (method == "GET") {
      send(jsonAnswer(200, replies.list()), res);
    } else if (method == "POST") {
      send(replies.add(body), res);
    } else if (method == "DELETE") {
      replies.clear();
      send(jsonAnswer(200, json{{"cleared", true}}), res);
    } else {
      send(methodNotAllowed("GET, POST, DELETE"), res);
    }
  } else if (route == "ack") {
    if (method == "GET") {
      send(jsonAnswer(200, acks.view()), res);
    } else {
      only("POST", [&] { return acks.configure(body); });
    }
  } else if (route == "mcp") {
    if (method == "GET") {
      send(jsonAnswer(200, upstream.view()), res);
    } else {
      only("POST", [&] { return upstream.configure(body); });
    }
  } else if (route == "people") {
    only("POST", [&] { return model.addPeople(body); });
  } else if (route == "teams") {
    only("POST", [&] { return model.addTeams(body); });
  } else if (route == "threads" || route == "messages") {
    only("POST", [&] {
      json queued = json::array();
      Answer a = route == "threads" ? model.addThreads(body, queued) : model.addMessages(body, queued);
      return a.status < 300 ? queueEvents(a, queued) : a;
    });
  } else if (route == "storage") {
    if (method == "GET") {
      send(jsonAnswer(200, storage.view()), res);
    } else {
      only("POST", [&] { return storage.configure(body); });
    }
  } else if (route == "files") {
    only("POST", [&] { return storage.addFiles(body, membership()); });
  } else if (route == "receipts") {
    only("POST", [&] { return model.setReceipts(body); });
  } else if (route == "settings") {
    if (method == "GET") {
      send(jsonAnswer(200, model.settings()), res);
    } else {
      only("POST", [&] { return model.configure(body); });
    }
  } else if (route == "brief") {
    only("POST", [&] { return model.configureBrief(body); });
  } else if (route == "clock") {
    if (method == "GET") {
      send(jsonAnswer(200, clock.view()), res);
    } else {
      only("POST", [&] { return clock.configure(body); });
    }
  } else if (route == "model") {
    only("GET", [&] { return jsonAnswer(200, model.view()); });
  } else if (route == "reset") {
    only("POST", [&] {
      oauth->reset();
      events.reset();
      replies.clear();
      acks.reset();
      model.reset();
      storage.reset();
      clock.reset();
      upstream.reset();
      std::lock_guard<std::mutex> g(logMu);
      log = json::array();
      return jsonAnswer(200, json{{"reset", true}});
    });
  } else {
    send(notFound(), res);
  }
}

void TeamServer::Impl::makeServer() {
  if (!options.tls.empty()) {
    std::string why;
    if (auto ca = testCa(options.tls, &why)) {
      auto tls = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) { return useTestCa(ctx, *ca, &why); });
      if (tls->is_valid()) {
        server = std::move(tls);
        storage.useTls(*ca);
      }
    }
    if (!server) setupError = "no https with " + options.tls + ": " + why;
  }
  if (!server) server = std::make_unique<httplib::Server>();
}

TeamServer::TeamServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->makeServer();
  auto& http = *impl_->server;
  http.new_task_queue = [] { return new ThreadPerTask(); };
  http.set_tcp_nodelay(true);
  // A client with many requests in flight keeps its connections, as it would
  // with the real server: httplib's default closes one after 5 requests, and
  // the reconnections overflow its listen queue.
  http.set_keep_alive_max_count(100000);
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Programs started by a test harness that embeds the server must not
    // inherit the listening socket and keep the port alive.
    int flags = ::fcntl(sock, F_GETFD);
    if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
  });
  http.set_payload_max_length(64 * 1024 * 1024);
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "team-server: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
    send(jsonAnswer(500, json{{"detail", "Internal Server Error"}}), res);
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        // Every answer of ours went through a route; an unrouted 400 is
        // httplib's own refusal of a request it could not read.
        bool refused = req.matches.empty() && res.status == 400;
        return refused && impl->unreadable(req, res) ? httplib::Server::HandlerResponse::Handled
                                                     : httplib::Server::HandlerResponse::Unhandled;
      }));
  auto h = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  http.Get(".*", h);
  http.Post(".*", h);
  http.Put(".*", h);
  http.Patch(".*", h);
  http.Delete(".*", h);
  http.Options(".*", h);
}

TeamServer::~TeamServer() { stop(); }

bool TeamServer::bind(std::string* error) {
  auto& impl = *impl_;
  if (!impl.setupError.empty()) {
    if (error) *error = impl.setupError;
    return false;
  }
  const auto& host = impl.options.host;
  auto& http = *impl.server;
  int p = impl.options.port == 0 ? http.bind_to_any_port(host)
          : http.bind_to_port(host, impl.options.port) ? impl.options.port
                                                        : -1;
  if (p <= 0) {
    if (error) *error = "cannot listen on " + host + " port " + std::to_string(impl.options.port);
    return false;
  }
  lengthenListenQueue(p);
  impl.storage.setClock(&impl.clock);
  impl.model.setClock(&impl.clock);
  if (!impl.storage.start(host, error)) return false;
  impl.model.setFileLister([storage = &impl.storage](const std::string& team, const std::string& user) {
    return storage->teamFiles(team, user);
  });
  impl.port = p;
  impl.base = (impl.options.tls.empty() ? "http://" : "https://") + urlHost(host) + ":" + std::to_string(p);
  impl.oauth = std::make_unique<OAuth>(impl.base, [model = &impl.model](const std::string& user) {
    return model->hasPerson(user);
  });
  return true;
}

int TeamServer::port() const { return impl_->port; }
std::string TeamServer::base() const { return impl_->base; }
std::string TeamServer::storageBase() const { return impl_->storage.base(); }

void TeamServer::run() {
  auto& impl = *impl_;
  impl.runEntered = true;
  if (!impl.stopping) impl.server->listen_after_bind();
  std::lock_guard<std::mutex> g(impl.waitMu);
  impl.runExited = true;
  impl.waitCv.notify_all();
}

bool TeamServer::start(std::string* error) {
  if (!bind(error)) return false;
  impl_->background = std::thread([this] { run(); });
  return true;
}

void TeamServer::requestStop() {
  auto& impl = *impl_;
  impl.stopping = true;
  impl.events.stop();
  impl.storage.requestStop();
  {
    std::lock_guard<std::mutex> g(impl.waitMu);
    impl.waitCv.notify_all();
  }
  // Streams end with the closing chunk, so that their clients see a normal
  // end. httplib stops writing a response once its listening socket is
  // closed, so that has to wait until they are done.
  impl.events.waitClosed(2.0);
  if (impl.runEntered) {
    // httplib's stop() does nothing until its listen loop runs.
    while (!impl.server->is_running() && !impl.runExited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl.server->stop();
  }
}

bool TeamServer::waitStopped(double seconds) {
  auto& impl = *impl_;
  std::unique_lock<std::mutex> l(impl.waitMu);
  return impl.waitCv.wait_for(l, std::chrono::duration<double>(seconds),
                               [&] { return impl.runExited.load() || !impl.runEntered.load(); });
}

void TeamServer::stop() {
  requestStop();
  auto& impl = *impl_;
  if (impl.background.joinable() && impl.background.get_id() != std::this_thread::get_id()) {
    impl.background.join();
  } else {
    waitStopped(3600);
  }
  impl.storage.stop();
}

}  // namespace teamserver
