#include "hub.h"

#include "codex_bridge.h"
#include "loose.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"

#include <time.h>
#include <chrono>
#include <thread>

namespace crew {

HubTimings hubTimings() {
  HubTimings t;
  t.tick = durationEnv("KELVRA_DAVID_TEST_HUB_TICK", t.tick);
  t.idleAfter = durationEnv("KELVRA_DAVID_TEST_HUB_IDLE", t.idleAfter);
  double scale = durationEnv("KELVRA_DAVID_TEST_TIME_SCALE", 1);
  for (double* w : {&t.batch, &t.flushEvery, &t.flushBackoff, &t.releaseEvery, &t.spacing}) *w *= scale;
  return t;
}

Hub::Hub(bool keepFlag, std::string bearer, HubTimings t)
    : keep(keepFlag), token(std::move(bearer)), timings(t), lastClient_(now()) {}

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  lastClient_.store(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

bool Hub::idle() {
  if (keep) return false;
  if (!sessions().empty()) return false;
  if (codexDesktopBridge().alive) return false;
  return now() - lastClient_.load() > timings.idleAfter;
}

}  // namespace crew
