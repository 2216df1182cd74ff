#include "loopback.h"

#include "auth_file.h"
#include "brief.h"
#include "codex_bridge.h"
#include "downloads.h"
#include "forwarding.h"
#include "hook_server.h"
#include "hub.h"
#include "jsonlines.h"
#include "loose.h"
#include "person_routes.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "state_file.h"
#include "statedir.h"
#include "uploads.h"
#include "work_answers.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace crew {

namespace {

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct Route {
  std::string method;
  std::string pattern;  // "{id}" stands for one non-empty segment
  Handler handler;
};

// The request's path as the client wrote it, cut at its "/"s (empty pieces
// included) and each piece decoded on its own: a route's name may come
// escaped ("/%73end" is "/send"), while an id holding an escaped "/" is still
// one segment.
std::vector<std::string> pathSegments(const ServerRequest& req) {
  bool raw = !req.target.empty();
  std::string_view p = raw ? std::string_view(req.target) : std::string_view(req.path);
  p = p.substr(0, p.find('?'));
  std::vector<std::string> out;
  for (;;) {
    auto slash = p.find('/');
    std::string_view piece = p.substr(0, slash);
    out.push_back(raw ? urlDecode(piece, false) : std::string(piece));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// Matches the path's segments against the pattern; the "{id}" segment goes
// to id. "." and ".." are no ids: sent on, they would name another path.
bool matchPath(std::string_view pattern, const std::vector<std::string>& segments, std::string& id) {
  const std::string* found = nullptr;
  std::size_t i = 0;
  for (;; ++i) {
    auto slash = pattern.find('/');
    std::string_view want = pattern.substr(0, slash);
    if (i >= segments.size()) return false;
    const std::string& seg = segments[i];
    if (want == "{id}") {
      if (seg.empty() || seg == "." || seg == "..") return false;
      found = &seg;
    } else if (seg != want) {
      return false;
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  if (i + 1 != segments.size()) return false;
  id = found ? *found : std::string();
  return true;
}

// The "{id}" segment of a matched path as the client wrote it, escapes and
// all; empty when the request holds no raw target.
std::string writtenId(std::string_view pattern, const ServerRequest& req) {
  if (req.target.empty()) return {};
  std::string_view p = std::string_view(req.target);
  p = p.substr(0, p.find('?'));
  for (;;) {
    auto want = pattern.substr(0, pattern.find('/'));
    auto slash = p.find('/');
    if (want == "{id}") return std::string(p.substr(0, slash));
    if (slash == std::string_view::npos || pattern.find('/') == std::string_view::npos) return {};
    p.remove_prefix(slash + 1);
    pattern.remove_prefix(pattern.find('/') + 1);
  }
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The hub's token, with or without the "Bearer " prefix.
bool authorized(const Hub& h, const ServerRequest& req) {
  std::string auth = req.header("Authorization");
  std::string_view given = auth;
  if (given.size() >= 7 && given.substr(0, 7) == "Bearer ") given.remove_prefix(7);
  return sameToken(given, h.token);
}

void refuse(ServerResponse& res) { writeOut(res, 401, Json{{"error", "unauthorized"}}); }

// What the status reply is made of that other processes change: the files it
// reads.
struct StatusInputs {
  AuthRecord auth;
  State state;
  std::vector<ActiveChat> chats;  // as actives() gives them
  BridgeState bridge;
  std::size_t pending = 0;
};

std::size_t readPending() {
  std::size_t n = 0;
  locked("pending", [&] {
    if (auto bytes = readFile(path("pending.jsonl"))) n = countLines(*bytes);
  });
  return n;
}

// The reply from its inputs; live tells for each chat whether it is live
// now, bridgeCurrent the same for the Codex desktop bridge.
OrderedJson statusFrom(const StatusInputs& in, const std::vector<bool>& live, bool bridgeCurrent,
                       const LinkStatus::View& view) {
  std::vector<ActiveChat> liveOnes;
  for (std::size_t i = 0; i < in.chats.size(); ++i) {
    if (live[i]) liveOnes.push_back(in.chats[i]);
  }
  long receiver = chooseAmong(in.state, liveOnes, "");
  OrderedJson sessionsOut = OrderedJson::array();
  for (std::size_t i = 0; i < in.chats.size(); ++i) {
    const ActiveChat& a = in.chats[i];
    OrderedJson s = OrderedJson::object();
    s["pid"] = a.pid;
    s["name"] = chatName(a.cwd);
    if (!a.cwd.empty()) s["cwd"] = a.cwd;
    s["last_prompt"] = a.lastPrompt;
    s["active"] = static_cast<bool>(live[i]);
    s["receiving"] = a.pid == receiver;
    sessionsOut.push_back(std::move(s));
  }
  const Settings& set = settings();

  // Keys in byte order, as every map reply of the interface.
  OrderedJson o = OrderedJson::object();
  o["codex_idle_delivery"] = bridgeCurrent;
  o["connected"] = view.connected;
  o["idle_after"] = set.idleSeconds;
  o["pending"] = in.pending;
  o["pinned"] = in.state.pinned();
  o["problem"] = in.state.authProblem().empty() ? view.lastError : in.state.authProblem();
  o["receiver"] = receiver;
  o["receiving"] = in.state.receiving() ? "on" : "off";
  o["server"] = set.server;
  o["sessions"] = std::move(sessionsOut);
  o["signed_in"] = in.auth.signedInHere();
  o["version"] = kVersion;
  return o;
}

// The status reply kept between requests: the apps poll it, so it must cost
// next to nothing while nothing changes, however long pending.jsonl grows.
//
// An inotify watch on the folders whose files it reads says what changed.
// A change another process made before it sent its request has its event
// queued by then (before the writer's call returned), so a request finds
// either that event still queued, or a reply made after it was taken.
// Whatever changed is read again, once. What no file records is looked at
// on every request: whether the chats' and the bridge's processes live, the
// time against the chats' idle window, and the leader loop's connection.
//
// While nothing changes, requests take no lock: the reply and what it was
// made from are one immutable snapshot.
class StatusCache {
 public:
  StatusCache() = default;
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;
  ~StatusCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether no change to the files is known that the reply has not taken
  // in: the reply is then made from memory, without a file read or a lock.
  bool upToDate() const {
    int fd = fd_.load();
    return fd >= 0 && !queued(fd) && settled_.load();
  }

  // The reply's body.
  std::string body(Hub& h) {
    if (upToDate()) {
      const Snapshot* snap = current();
      if (snap && snap->holds(h)) return snap->body;
    }
    return refresh(h);
  }

 private:
  // A reply and what it depends on besides the files.
  struct Snapshot {
    std::string body;
    std::vector<ActiveChat> chats;
    std::vector<bool> live;  // each chat's liveness when made
    double idle = 0;
    long bridgePid = 0;
    bool bridgeAlive = false;
    std::uint64_t liveChanges = 0;

    // Still the reply now: every chat's process lives and is as live as it
    // was, and so on.
    bool holds(const Hub& h) const {
      double t = chats.empty() ? 0 : now();
      for (std::size_t i = 0; i < chats.size(); ++i) {
        if (!alive(chats[i].pid) || (t - chats[i].lastPrompt < idle) != live[i]) return false;
      }
      return alive(bridgePid) == bridgeAlive && h.live.changes() == liveChanges;
    }
  };

  // The snapshot there is. Each thread keeps its own reference until a new
  // one is published: taking the shared one on every request would make all
  // serving threads contend for its count.
  const Snapshot* current() const {
    thread_local struct {
      std::uint64_t owner = 0;
      std::uint64_t published = 0;
      std::shared_ptr<const Snapshot> snap;
    } mine;
    // The count first: a snapshot taken after it is at least that recent.
    std::uint64_t published = published_.load();
    if (mine.owner != id_ || mine.published != published) {
      mine.owner = id_;
      mine.published = published;
      mine.snap = snapshot_.load();
    }
    return mine.snap.get();
  }

  static bool queued(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  std::string refresh(Hub& h) {
    std::lock_guard<std::mutex> g(mu_);
    // From here until a snapshot that holds what the events said is made,
    // requests must not trust the one there is.
    settled_.store(false);
    if (!watch()) return toJSON(statusReply(h)) + "\n";
    drain();
    if (rootWd_ < 0 && !watch()) return toJSON(statusReply(h)) + "\n";
    bool read = authStale_ || stateStale_ || bridgeStale_ || pendingStale_ || chatsStale_;
    if (authStale_) in_.auth = readAuth().value_or(AuthRecord{});
    if (stateStale_) in_.state = readState();
    if (bridgeStale_) in_.bridge = codexDesktopBridge();
    if (pendingStale_) in_.pending = readPending();
    if (chatsStale_) in_.chats = actives();
    authStale_ = stateStale_ = bridgeStale_ = pendingStale_ = chatsStale_ = false;

    auto snap = snapshot_.load();
    if (read || !snap || !snap->holds(h)) {
      double t = now();
      auto next = std::make_shared<Snapshot>();
      next->idle = settings().idleSeconds;
      for (const auto& a : in_.chats) {
        if (!alive(a.pid)) {
          // Its process ended: actives() drops the record (and its file).
          in_.chats = actives();
          break;
        }
      }
      next->chats = in_.chats;
      for (const auto& a : next->chats) next->live.push_back(a.live(t));
      next->bridgePid = in_.bridge.pid;
      next->bridgeAlive = in_.bridge.alive = alive(in_.bridge.pid);
      next->liveChanges = h.live.changes();
      next->body = toJSON(statusFrom(in_, next->live, codexDesktopCurrent(in_.bridge), h.live.get())) + "\n";
      snap = std::move(next);
      snapshot_.store(snap);
      published_.fetch_add(1);
    }
    settled_.store(true);
    return snap->body;
  }

  // Watches the state folder and its "active" folder (again); false when
  // inotify cannot, and each reply is then made afresh.
  bool watch() {
    if (fd_ < 0) {
      // The descriptor stays for good: requests poll it without the lock.
      int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd < 0) return false;
      fd_.store(fd);
    }
    if (rootWd_ >= 0) return true;
    const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    rootWd_ = ::inotify_add_watch(fd_, stateDirectory().root().c_str(), mask);
    if (rootWd_ < 0) return false;
    // Without an "active" folder there are no chats, and its making shows in
    // the state folder's events.
    activeWd_ = ::inotify_add_watch(fd_, path("active").c_str(), mask);
    authStale_ = stateStale_ = bridgeStale_ = pendingStale_ = chatsStale_ = true;
    return true;
  }

  // Lets the folders go, so that watch() takes them anew by their paths.
  void unwatch() {
    for (int wd : {rootWd_, activeWd_}) {
      if (wd >= 0) ::inotify_rm_watch(fd_, wd);
    }
    rootWd_ = activeWd_ = -1;
  }

  // Takes every queued event and marks what it touched.
  void drain() {
    alignas(inotify_event) char buf[16384];
    bool lost = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) lost = true;
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        bool ours = e->wd == rootWd_ || e->wd == activeWd_;
        if ((e->mask & IN_Q_OVERFLOW) ||
            (ours && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))) {
          lost = true;
          continue;
        }
        std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        // Temporary files become the real one by a rename, which is seen.
        if (!ours || name.empty() || name.rfind(".ombrel-", 0) == 0) continue;
        if (e->wd == activeWd_) {
          chatsStale_ = true;
        } else if (name == "auth.json") {
          authStale_ = true;
        } else if (name == "state.json") {
          stateStale_ = true;
        } else if (name == "codex-desktop.json") {
          bridgeStale_ = true;
        } else if (name == "pending.jsonl") {
          pendingStale_ = true;
        } else if (name == "active") {
          lost = true;
        }
      }
    }
    if (lost) unwatch();
  }

  // Told apart from any cache before it at the same address.
  const std::uint64_t id_ = [] {
    static std::atomic<std::uint64_t> made{0};
    return ++made;
  }();
  std::mutex mu_;  // held while the inputs are read and a snapshot made
  std::atomic<int> fd_{-1};
  std::atomic<bool> settled_{false};
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::uint64_t> published_{0};  // snapshots stored so far
  int rootWd_ = -1;
  int activeWd_ = -1;
  bool authStale_ = true, stateStale_ = true, bridgeStale_ = true, pendingStale_ = true, chatsStale_ = true;
  StatusInputs in_;
};

void statusRoute(Hub& h, StatusCache& cache, ServerResponse& res) {
  res.status = 200;
  res.contentType = "application/json";
  res.body = cache.body(h);
}

void receiverRoute(Hub& h, const ServerRequest& req, ServerResponse& res) {
  Body body = readBody(req);
  long pid = 0;
  std::string mode;
  if (body.bad || (!body.empty && !body.value.is_object() && !body.value.is_null())) {
    writeOut(res, 400, Json{{"error", "invalid_json"}});
    return;
  }
  if (!body.empty && body.value.is_object()) {
    const Json& p = member(body.value, "pid");
    const Json& m = member(body.value, "mode");
    if ((!p.is_null() && !p.is_number_integer()) || (!m.is_null() && !m.is_string())) {
      writeOut(res, 400, Json{{"error", "invalid_json"}});
      return;
    }
    if (p.is_number_integer()) {
      auto n = p.get<std::int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) {
        writeOut(res, 400, Json{{"error", "invalid_json"}});
        return;
      }
      pid = static_cast<long>(n);
    }
    if (m.is_string()) mode = m.get<std::string>();
  }

  std::optional<State> saved;
  if (mode == "off") {
    saved = updateState([](State& s) { s.switchOff(); });
    record("session", "Switched to inbox only");
  } else if (mode == "pin") {
    auto rec = readActive(pid);
    if (!rec || !rec->live(now())) {
      writeOut(res, 404, Json{{"error", "session_not_active"}});
      return;
    }
    saved = updateState([pid](State& s) { s.pin(pid); });
    record("session", "Receiving in " + chatName(rec->cwd), Json{{"pid", pid}});
  } else {
    saved = updateState([](State& s) { s.unpin(); });
    record("session", "Receiving in the session you work in");
  }
  h.bump();
  if (!saved) {
    // The choice was not stored: saying it was would mislead the app.
    writeOut(res, 500, Json{{"message", "Could not save the receiving choice."}});
    return;
  }
  writeOut(res, 200, statusReply(h));
}

// GET and POST /brief/workspaces.
void briefWorkspaceRoute(const ServerRequest& req, ServerResponse& res) {
  auto reply = [&](const Json& links) { writeOut(res, 200, Json{{"workspaces", links}}); };
  if (req.method == "GET" || req.method == "HEAD") {
    reply(workspaceLinks());
    return;
  }
  Body body = readBody(req);
  const Json& v = body.value;
  bool shaped = !body.bad && (body.empty || v.is_null() || v.is_object());
  if (shaped && v.is_object()) {
    shaped = (member(v, "folder").is_null() || member(v, "folder").is_string()) &&
             (member(v, "team").is_null() || member(v, "team").is_string()) &&
             (member(v, "remove").is_null() || member(v, "remove").is_boolean());
  }
  std::string folder = shaped ? stringOrEmpty(member(v, "folder")) : std::string();
  if (!shaped || folder.empty()) {
    writeOut(res, 422, Json{{"message", "Choose a workspace folder."}});
    return;
  }
  bool remove = member(v, "remove").is_boolean() && member(v, "remove").get<bool>();
  LinkChange change = changeWorkspaceLink(folder, stringOrEmpty(member(v, "team")), remove);
  switch (change.outcome) {
    case LinkChange::saved:
      reply(change.links);
      return;
    case LinkChange::noFolderOrTeam:
      writeOut(res, 422, Json{{"message", "Choose a folder and a team."}});
      return;
    case LinkChange::unavailable:
      writeOut(res, 403, Json{{"message", "This team brief is unavailable."}});
      return;
    case LinkChange::notSaved:
      writeOut(res, 500, Json{{"message", "Could not save workspace links."}});
      return;
  }
}

void continuationsRoute(ServerResponse& res) {
  OrderedJson items = OrderedJson::array();
  for (const auto& a : continuations()) {
    OrderedJson item = OrderedJson::object();
    item["id"] = a.id;
    item["thread"] = a.thread.ifString();
    item["subject"] = a.subject;
    item["question"] = a.question;
    item["blocking"] = a.blocking;
    item["answer"] = a.answer;
    item["from"] = a.from;
    item["at"] = a.at;
    items.push_back(std::move(item));
  }
  OrderedJson reply = OrderedJson::object();
  reply["items"] = std::move(items);
  writeOut(res, 200, reply);
}

void continueRoute(Hub& h, const ServerRequest& req, ServerResponse& res) {
  Body body = readBody(req);
  std::string id;
  if (!body.bad && body.value.is_object() && member(body.value, "id").is_string()) {
    id = member(body.value, "id").get<std::string>();
  }
  if (body.bad || (!body.empty && !body.value.is_object() && !body.value.is_null()) ||
      (body.value.is_object() && !member(body.value, "id").is_null() && !member(body.value, "id").is_string()) ||
      id.empty() || id.size() > 128) {
    writeOut(res, 400, Json{{"message", "Choose an answer to continue."}});
    return;
  }
  Continued done = continueAnswer(id);
  if (!done.found) {
    writeOut(res, 409, Json{{"message", "That answer has already been handed off or is unavailable."}});
    return;
  }
  h.bump();
  OrderedJson reply = OrderedJson::object();
  reply["now"] = done.toChat;
  reply["to"] = done.destination;
  writeOut(res, 200, reply);
}

void changesRoute(Hub& h, const ServerRequest& req, ServerResponse& res) {
  std::int64_t since = 0;
  if (auto s = req.param("since")) since = parseInt(*s).value_or(0);
  std::int64_t v = h.version();
  if (since < v) {
    writeOut(res, 200, Json{{"version", v}});
    return;
  }
  writeOut(res, 200, Json{{"version", h.waitForChange(v, 25)}});
}

}  // namespace

OrderedJson statusReply(Hub& h) {
  StatusInputs in;
  in.auth = readAuth().value_or(AuthRecord{});
  in.state = readState();
  in.chats = actives();
  in.bridge = codexDesktopBridge();
  in.pending = readPending();
  double t = now();
  std::vector<bool> live;
  for (const auto& a : in.chats) live.push_back(a.live(t));
  return statusFrom(in, live, codexDesktopCurrent(in.bridge), h.live.get());
}

ServerHandler routes(Hub& h) { return loopback(h).handle; }

Loopback loopback(Hub& h) {
  auto cache = std::make_shared<StatusCache>();
  using Req = const ServerRequest&;
  using Res = ServerResponse&;
  auto table = std::make_shared<std::vector<Route>>(std::vector<Route>{
      {"GET", "/status", [&h, cache](Req, Res res) { statusRoute(h, *cache, res); }},
      {"GET", "/brief/workspaces", [](Req req, Res res) { briefWorkspaceRoute(req, res); }},
      {"POST", "/brief/workspaces", [](Req req, Res res) { briefWorkspaceRoute(req, res); }},
      {"POST", "/receiver", [&h](Req req, Res res) { receiverRoute(h, req, res); }},
      {"POST", "/hand", [&h](Req req, Res res) { hand(h, req, res); }},
      {"GET", "/activity", [](Req req, Res res) { activity(req, res); }},
      {"POST", "/sign-in", [&h](Req, Res res) { signInRoute(h, res); }},
      {"POST", "/sign-out", [&h](Req, Res res) { signOut(h, res); }},
      {"POST", "/work-changed",
       [&h](Req, Res res) {
         h.bump();
         writeOut(res, 200, Json{{"updated", true}});
       }},
      {"GET", "/changes", [&h](Req req, Res res) { changesRoute(h, req, res); }},
      {"GET", "/continuations", [](Req, Res res) { continuationsRoute(res); }},
      {"POST", "/continue", [&h](Req req, Res res) { continueRoute(h, req, res); }},
      {"POST", "/files/download", [&h](Req req, Res res) { download(h, req, res); }},
      {"POST", "/files/upload", [&h](Req req, Res res) { uploadRoute(h, req, res); }},
  });
  table->push_back({"GET", "/transfers", [&h](Req, Res res) {
                      OrderedJson reply = OrderedJson::object();
                      reply["active"] = h.transfers.active();
                      reply["transfers"] = h.transfers.view();
                      writeOut(res, 200, reply);
                    }});
  table->push_back({"POST", "/transfers/clear", [&h](Req req, Res res) {
                      // An unreadable body counts as no id: every finished one goes.
                      Body body = readBody(req);
                      h.transfers.clear(body.value.is_object() ? stringOrEmpty(member(body.value, "id")) : "");
                      writeOut(res, 200, OrderedJson{{"transfers", h.transfers.view()}});
                    }});
  // The forwarded routes, each served by the proxy.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/threads"},
           {"GET", "/thread/{id}"},
           {"POST", "/send"},
           {"POST", "/reply"},
           {"POST", "/seen"},
           {"GET", "/parts"},
           {"GET", "/environment"},
           {"POST", "/david"},
           {"POST", "/notes"},
           {"POST", "/notes/forget"},
           {"POST", "/files"},
           {"GET", "/brief"},
           {"POST", "/brief"},
           {"POST", "/manage"},
           // The hooks' check of which notices are still current.
           {"POST", "/ack"},
       }) {
    table->push_back({method, pattern, [&h, pattern](Req req, Res res) {
                        proxy(h, req, routePath(pattern, req.pathParam, writtenId(pattern, req)), res);
                      }});
  }
  Loopback out;
  // Quick while the kept reply holds: a change seen in the files is read by
  // a serving thread, which may wait for a lock another process holds.
  out.quick = [cache](std::string_view, std::string_view path) { return path == "/status" && cache->upToDate(); };
  out.handle = [&h, table](const ServerRequest& req, ServerResponse& res) {
    // The gate has let only the token through; checked again so that the
    // table is never served without it.
    if (!authorized(h, req)) {
      refuse(res);
      return;
    }
    h.touchClient();
    bool pathKnown = false;
    std::vector<std::string> segments = pathSegments(req);
    for (const auto& r : *table) {
      std::string id;
      if (!matchPath(r.pattern, segments, id)) continue;
      pathKnown = true;
      if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
        if (id.empty()) {
          r.handler(req, res);
          return;
        }
        ServerRequest withId = req;
        withId.pathParam = id;
        r.handler(withId, res);
        return;
      }
    }
    res.status = pathKnown ? 405 : 404;
    res.contentType = "text/plain; charset=utf-8";
    res.body = pathKnown ? "Method Not Allowed\n" : "404 page not found\n";
  };
  return out;
}

ServerGate tokenGate(Hub& h) {
  return [&h](const ServerRequest& req, ServerResponse& res) {
    if (authorized(h, req)) return true;
    refuse(res);
    return false;
  };
}

std::optional<Json> hubCall(const std::string& method, const std::string& p) {
  auto req = hubRequest(method, p);
  if (!req) return std::nullopt;
  HttpResponse r = net().send(*req);
  if (!r.ok()) return std::nullopt;
  return parseObject(r.body);
}

}  // namespace crew
