#include "hub.h"

#include "codex_bridge.h"
#include "loose.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"

#include <sys/resource.h>
#include <algorithm>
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
  // A stopping hub takes nothing more; the server sends it again later.
  if (stopping) return;
  auto json = parseObject(bytes, true);
  if (!json) {
    logf("unreadable event skipped");
    return;
  }
  Event event = Event::fromJson(std::move(*json));
  std::string id = event.id.text;
  std::uint64_t ticket = cursor.queued();
  {
    std::lock_guard<std::mutex> g(backlog.mu);
    if (backlog.items.size() < timings.backlogRoom) {
      backlog.items.push_back(Arrival{std::move(event), ticket, monotonic(), false});
      backlog.cv.notify_all();
      return;
    }
  }
  logf("hub busy: event %s waits in david_inbox", id.c_str());
  // Dropped on purpose: it stays in the server's inbox.
  cursor.settled(ticket);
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
