#include "hub.h"

#include "codex_bridge.h"
#include "jsonlines.h"
#include "loose.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace crew {
namespace {

// Each connection the loopback server holds is a descriptor, a client that
// merely waits included: the common soft limit of 1,024 would leave the
// hub's own files few, and would make the server turn waiting clients away
// early (it keeps descriptors free for the rest). The soft limit goes up as
// far as the hard one allows, to 65,536 at most: room for every waiting
// connection and the hub's own work, with no more taken than that.
void raiseOpenFilesLimit() {
  constexpr rlim_t kEnough = 65536;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= kEnough) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? kEnough : std::min(r.rlim_max, kEnough);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

HubTimings hubTimings() {
  const char* changes = std::getenv("KELVRA_DAVID_TEST_HUB_TIMINGS");
  return changes ? hubTimings(changes) : HubTimings{};
}

HubTimings hubTimings(std::string_view changes) {
  HubTimings t;
  auto given = parseObject(changes);
  if (!given) return t;
  auto seconds = [&](const char* name, double fallback) {
    const Json& v = member(*given, name);
    return positiveSeconds(v.is_number() ? v.get<double>() : std::optional<double>(), fallback);
  };
  t.tick = seconds("tick", t.tick);
  t.idleAfter = seconds("idle", t.idleAfter);
  double scale = seconds("scale", 1);
  t.scale = scale;
  for (double* w : {&t.batch, &t.flushEvery, &t.flushBackoff, &t.releaseEvery, &t.spacing, &t.transfer.stallLimit,
                    &t.transfer.stallCheck, &t.transfer.retryUnit, &t.transfer.pruneAfter}) {
    *w *= scale;
  }
  return t;
}

std::uint64_t StreamLink::turn() const {
  std::lock_guard<std::mutex> g(mu_);
  return turn_;
}

std::shared_ptr<Cancel> StreamLink::open(std::uint64_t turn) {
  std::lock_guard<std::mutex> g(mu_);
  if (turn != turn_) return nullptr;
  // A token to connect with: signed in again, however it came.
  signedOut_ = false;
  open_ = std::make_shared<Cancel>();
  return open_;
}

std::shared_ptr<Cancel> StreamLink::watch(std::uint64_t turn) {
  std::lock_guard<std::mutex> g(mu_);
  if (turn != turn_) return nullptr;
  open_ = std::make_shared<Cancel>();
  return open_;
}

void StreamLink::close(const std::shared_ptr<Cancel>& connection) {
  std::lock_guard<std::mutex> g(mu_);
  if (open_ == connection) open_.reset();
}

void StreamLink::pause(double seconds, std::uint64_t turn) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return turn_ != turn; });
}

void StreamLink::restart(bool signedOut) {
  std::shared_ptr<Cancel> ending;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++turn_;
    signedOut_ = signedOut;
    ending = std::move(open_);
  }
  changed_.notify_all();
  // Outside the lock: the cancel stops the request from this thread.
  if (ending) ending->cancel();
}

bool StreamLink::signedOut() const {
  std::lock_guard<std::mutex> g(mu_);
  return signedOut_;
}

namespace {

// The number of a journal line's key; 0 when it has none.
std::uint64_t lineNumber(const Json& line, const char* key) {
  auto n = integer(member(line, key));
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

ArrivalJournal::~ArrivalJournal() {
  std::lock_guard<std::mutex> g(mu_);
  close();
}

bool ArrivalJournal::open() {
  if (fd_ >= 0) return true;
  fd_ = openFile(path(name_), O_RDWR | O_APPEND | O_CREAT, 0600);
  if (fd_ < 0) return false;
  // A hub killed while it wrote may have left half a line: the next line must
  // not be glued to it, or both would be unreadable.
  struct stat st;
  char last = '\n';
  cut_ = ::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n';
  return true;
}

void ArrivalJournal::close() {
  closeFile(fd_);
  fd_ = -1;
}

std::uint64_t ArrivalJournal::add(const Event& event) {
  std::lock_guard<std::mutex> g(mu_);
  auto line = encodeJSON(Json{{"event", event.toJson()}, {"n", next_}});
  if (!line) return 0;
  int err = open() ? 0 : errno;
  if (!err) {
    err = writeAll(fd_, (cut_ ? "\n" : "") + *line + "\n");
    if (err) {
      // Part of the line may be in; the file is looked at again when it
      // is next opened.
      close();
    }
  }
  if (err) {
    if (!failing_) logf("could not write %s: %s", name_.c_str(), errnoText(err).c_str());
    failing_ = true;
    return 0;
  }
  failing_ = false;
  cut_ = false;
  ++lines_;
  return next_++;
}

void ArrivalJournal::taken(std::uint64_t upto) {
  std::lock_guard<std::mutex> g(mu_);
  if (upto <= taken_) return;
  taken_ = upto;
  if (taken_ + 1 >= next_) {
    // Nothing waits: the file goes, and with it every line of the taken.
    close();
    if (::unlink(path(name_).c_str()) == 0 || errno == ENOENT) {
      lines_ = 0;
      return;
    }
  }
  auto line = encodeJSON(Json{{"taken", taken_}});
  if (line && open()) {
    if (writeAll(fd_, (cut_ ? "\n" : "") + *line + "\n") == 0) {
      cut_ = false;
      ++lines_;
    } else {
      close();
    }
  }
  // Events keep coming while each batch is routed, so the file may never
  // empty: once most of its lines are of taken events, they go.
  std::size_t waiting = static_cast<std::size_t>(next_ - 1 - taken_);
  if (lines_ > kRewriteAfter && lines_ > 2 * waiting) rewrite();
}

void ArrivalJournal::rewrite() {
  auto bytes = readFile(path(name_));
  if (!bytes) return;
  std::string keep;
  std::size_t kept = 0;
  for (const auto& line : parseLines(*bytes)) {
    if (!line.contains("event") || lineNumber(line, "n") <= taken_) continue;
    auto text = encodeJSON(line);
    if (!text) continue;
    keep += *text + "\n";
    ++kept;
  }
  Status err = replaceFileContents(path(name_), keep);
  if (err.failed()) {
    logf("could not rewrite %s: %s", name_.c_str(), err.message().c_str());
    return;
  }
  // The open descriptor still writes to the file replaced.
  close();
  lines_ = kept;
}

std::vector<std::pair<std::uint64_t, Event>> ArrivalJournal::recover() {
  std::lock_guard<std::mutex> g(mu_);
  close();
  std::vector<std::pair<std::uint64_t, Event>> out;
  auto bytes = readFile(path(name_));
  if (!bytes) return out;
  auto lines = parseLines(*bytes);
  std::uint64_t taken = 0, last = 0;
  for (const auto& line : lines) {
    taken = std::max(taken, lineNumber(line, "taken"));
    if (line.contains("event")) last = std::max(last, lineNumber(line, "n"));
  }
  std::string keep;
  for (auto& line : lines) {
    std::uint64_t n = lineNumber(line, "n");
    if (n <= taken || !member(line, "event").is_object()) continue;
    auto text = encodeJSON(line);
    if (!text) continue;
    keep += *text + "\n";
    out.emplace_back(n, Event::fromJson(std::move(line["event"])));
  }
  taken_ = taken;
  next_ = std::max(taken, last) + 1;
  Status err;
  if (out.empty()) {
    if (::unlink(path(name_).c_str()) != 0 && errno != ENOENT) {
      err = Status(ErrorCode::io, "remove: " + errnoText(errno));
    }
  } else {
    err = replaceFileContents(path(name_), keep);
  }
  if (err.failed()) {
    // Left as it is: it still says which of its events were taken.
    logf("could not rewrite %s: %s", name_.c_str(), err.message().c_str());
    lines_ = countLines(*bytes);
  } else {
    lines_ = out.size();
  }
  return out;
}

Hub::Hub(bool keepFlag, std::string bearer, HubTimings t)
    : keep(keepFlag),
      token(std::move(bearer)),
      timings(t),
      chats(path("chat-cache")),
      transfers(t.transfer),
      lastClient_(now()) {
  raiseOpenFilesLimit();
}

Hub::~Hub() {
  std::vector<Errand> left;
  {
    std::lock_guard<std::mutex> g(errandsMu_);
    left.swap(errands_);
  }
  for (auto& e : left) e.cancel->cancel();
  for (auto& e : left) e.thread.join();
}

void Hub::errand(std::function<void(const std::shared_ptr<Cancel>&)> work) {
  std::vector<std::thread> finished;
  std::lock_guard<std::mutex> g(errandsMu_);
  for (auto it = errands_.begin(); it != errands_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(it->thread));
      it = errands_.erase(it);
    } else {
      ++it;
    }
  }
  // Their work is over; joining only collects the threads.
  for (auto& t : finished) t.join();
  Errand e;
  e.cancel = std::make_shared<Cancel>();
  e.done = std::make_shared<std::atomic<bool>>(false);
  e.thread = std::thread([work = std::move(work), cancel = e.cancel, done = e.done] {
    work(cancel);
    done->store(true);
  });
  errands_.push_back(std::move(e));
}

void Hub::arrived(const std::string& bytes) {
  auto json = parseObject(bytes, true);
  if (!json) {
    logf("unreadable event skipped");
    return;
  }
  Event event = Event::fromJson(std::move(*json));
  bool room;
  {
    // The stream reader is the only one that adds, so the room found here
    // is still there below.
    std::lock_guard<std::mutex> g(backlog.mu);
    room = backlog.items.size() < timings.backlogRoom;
  }
  if (!room) {
    // Dropped on purpose: it stays in the server's inbox.
    logf("hub busy: event %s waits in david_inbox", event.id.text.c_str());
    return;
  }
  // Written down, the event is safe from here on, also in a hub that is
  // stopping (its batch is not started, but the next hub routes it), and the
  // stream position may move past it. One that could not be written holds
  // the position back until the router has journaled it: after a kill the
  // server sends it again.
  std::uint64_t written = arrivals.add(event);
  std::uint64_t ticket = written ? 0 : cursor.queued();
  std::lock_guard<std::mutex> g(backlog.mu);
  backlog.items.push_back(Arrival{std::move(event), ticket, monotonic(), false, written});
  backlog.cv.notify_all();
}

void Hub::stop() {
  stopping = true;
  backlog.cv.notify_all();
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timings.stopGrace);
  {
    std::unique_lock<std::mutex> l(backlog.mu);
    backlog.cv.wait_until(l, until, [&] { return !backlog.routing; });
  }
  // A spaced pass in progress finishes too.
  std::unique_lock<std::mutex> pass(spacing, std::defer_lock);
  while (!pass.try_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cursor.flush();
}

void Hub::bump() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++version_;
  }
  changed_.notify_all();
}

std::int64_t Hub::version() {
  std::lock_guard<std::mutex> g(mu_);
  return version_;
}

std::int64_t Hub::waitForChange(std::int64_t seen, double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return version_ != seen; });
  return version_;
}

void Hub::touchClient() {
  // Every request comes here, and a few milliseconds do not matter to the
  // idle time: the coarse clock is read without a system call, where the
  // precise one needs one on some virtual machines.
  lastClient_.store(processClock().wallCoarse());
}

bool Hub::idle() {
  if (keep) return false;
  if (!sessions().empty()) return false;
  if (codexDesktopBridge().alive) return false;
  // A large file on a slow link can take longer than the idle time; ending
  // would fail a transfer the person is waiting for.
  if (transfers.active() > 0) return false;
  return now() - lastClient_.load() > timings.idleAfter;
}

}  // namespace crew
