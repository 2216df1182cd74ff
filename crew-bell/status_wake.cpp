#include "status_wake.h"

#include "ack.h"
#include "auth_file.h"
#include "brief.h"
#include "jsonlines.h"
#include "loopback.h"
#include "loose.h"
#include "notices.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "state_file.h"
#include "statedir.h"
#include "work_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace crew {

namespace {

std::string clockTime(double t) {
  // Beyond what the calendar routines take (and what a time_t holds, where
  // the cast alone would be undefined): shown as the latest time they do.
  constexpr double kLatest = 253402300799.0;  // 9999-12-31 23:59:59 UTC
  if (!(t < kLatest)) t = kLatest;
  if (!(t > 0)) t = 0;
  std::time_t s = static_cast<std::time_t>(t);
  struct tm tm;
  localtime_r(&s, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace

OrderedJson statusReport(long chatPid) {
  prepare();
  auto auth = readAuth();
  State state = readState();
  Json leader = readJSON("leader.json").value_or(Json::object());
  OrderedJson o = OrderedJson::object();
  o["signed_in"] = auth && auth->signedInHere();
  o["server"] = settings().server;
  auto lp = number(member(leader, "pid"));
  long leaderPid = lp && *lp > 0 && *lp < 2147483648.0 ? static_cast<long>(*lp) : 0;
  o["listener_pid"] = leaderPid && alive(leaderPid) ? OrderedJson(leaderPid) : OrderedJson(nullptr);
  OrderedJson on = OrderedJson::array();
  double t = now();
  for (const auto& a : actives()) {
    if (a.live(t)) on.push_back(a.pid);
  }
  o["sessions_with_david_on"] = std::move(on);
  long receiver = chooseSession("");
  o["receiver"] = receiver ? OrderedJson(receiver) : OrderedJson(nullptr);
  if (state.pausedUntilResumed()) {
    o["paused"] = "until resumed";
  } else if (auto until = state.pausedUntil(); until && *until > t) {
    o["paused"] = "until " + clockTime(*until);
  } else {
    o["paused"] = false;
  }
  // As the file holds them, whatever their form.
  const Json* muted = state.storedMuted();
  const Json* held = state.storedHeld();
  o["muted_threads"] = muted ? toOrdered(*muted) : OrderedJson::array();
  o["held_since_resume"] = held ? toOrdered(*held) : OrderedJson(0);
  if (!state.authProblem().empty()) o["problem"] = toOrdered(*state.storedAuthProblem());
  if (chatPid) o["this_session_receives"] = isActive(chatPid);
  if (auto hubStatus = hubCall("GET", "/status")) {
    o["connected"] = toOrdered(member(*hubStatus, "connected"));
    std::string problem = textIfSet(member(*hubStatus, "problem"));
    if (!problem.empty()) o["last_error"] = problem;
    o["waiting_for_a_session"] = toOrdered(member(*hubStatus, "pending"));
  } else {
    o["connected"] = false;
  }
  return o;
}

std::string statusText(long chatPid) { return encodeIndented(statusReport(chatPid), " ").value_or("{}"); }

bool hasMail(long pid) {
  struct stat st;
  return ::stat(path(mailbox(pid)).c_str(), &st) == 0 && st.st_size > 0;
}

bool waitForActivation(long pid, double limit) {
  // Mostly the chat is on already, and then no watch is set up: closing one
  // waits for the kernel to retire it, a good part of a millisecond.
  if (!alive(pid)) return false;
  if (isActive(pid) || hasMail(pid)) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  ChangeWatch watch({path("active"), path("mail")}, pid);
  while (true) {
    if (!alive(pid)) return false;
    if (isActive(pid) || hasMail(pid)) return true;
    auto left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    watch.wait(left);
  }
}

namespace {

std::string waiterFile(long pid) { return path("waiters", std::to_string(pid)); }

bool holdsMe(const std::string& file) {
  auto text = readFile(file);
  return text && *text == std::to_string(::getpid());
}

void tidyWaiters() {
  DIR* d = ::opendir(path("waiters").c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (auto* e = ::readdir(d)) {
    auto pid = parseInt(e->d_name);
    if (pid && !alive(static_cast<long>(*pid))) dead.push_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : dead) ::unlink(path("waiters", n).c_str());
}

}  // namespace

namespace {

// Makes this process the chat's one waiter (a newer wake replaces an older
// one); the waiter file.
std::string becomeWaiter(long claude) {
  std::string file = waiterFile(claude);
  std::string tmp = file + ".tmp" + std::to_string(::getpid());
  int fd = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    writeAll(fd, std::to_string(::getpid()));
    closeFile(fd);
    ::rename(tmp.c_str(), file.c_str());
  }
  return file;
}

// What a wake hands over: the notices' texts (each team's brief before its
// first), the ids they deliver and the activity lines to record.
struct WakeOutput {
  std::string text;
  std::vector<std::string> ids;
  std::vector<Activity> got;
};

WakeOutput wakeOutput(const std::vector<Notice>& notices, const TeamBriefs& fetched) {
  WakeOutput out;
  auto briefs = noticeBriefs(notices, fetched);
  std::vector<std::string> parts;
  for (const auto& n : notices) {
    auto it = briefs.find(n.team.ifString());
    if (it != briefs.end() && !it->second.empty()) {
      parts.push_back(it->second);
      briefs.erase(it);
    }
    parts.push_back(n.text.value_or(""));
    out.ids.insert(out.ids.end(), n.ids.begin(), n.ids.end());
    if (!n.line.empty()) {
      out.got.push_back({"got", "Your AI got it: " + n.line, Json{{"thread", n.thread.value}, {"team", n.team.value}}});
    }
  }
  out.text = join(parts, "\n\n") + "\n";
  return out;
}

}  // namespace

int wake() {
  char sink[65536];
  while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
  }
  prepare();
  long claude = sessionPid();
  if (!interactive(claude)) return 0;
  if (!waitForActivation(claude, 5)) return 0;
  tidyWaiters();
  std::string file = becomeWaiter(claude);

  auto leave = [file] {
    if (holdsMe(file)) ::unlink(file.c_str());
  };
  catchStopSignals();
  onStop(leave);

  auto finish = [&](int status) {
    if (holdsMe(file) && !alive(claude)) ::unlink(file.c_str());
    return status;
  };
  std::string box = mailbox(claude);
  // Mail wakes this at once: the hub writes it into mail/, another wake
  // taking over replaces the waiter file, and the chat's end is its pidfd.
  // Set up only before the first wait (and everything looked at again once
  // it is), so that a wake that finds its mail waiting ends without one.
  std::optional<ChangeWatch> watch;
  auto idleSince = std::chrono::steady_clock::now();
  while (alive(claude)) {
    if (!holdsMe(file)) return finish(0);
    // Mail that others hold now frees up when they end or their hold runs
    // out, neither of which changes a file: that is looked at again soon.
    bool heldElsewhere = false;
    if (hasMail(claude)) {
      // Held, not taken: the notices stay in the mailbox until they have been
      // written out, so a wake killed meanwhile loses none of them.
      Hold hold = newHold("wake", 120);
      onStop([leave, box, token = hold.token] {
        releaseHeld(box, "mail", 0644, token);
        leave();
      });
      auto held = holdLines(box, "mail", 0644, hold, [](const Notice&) { return true; });
      // The same short check as the other hooks: a host gives a hook a few
      // seconds in all, and a server slow to answer must not use them up.
      auto briefs = noticeBriefsAhead(held);
      auto checked = unseenWithCheck(held, ackStatesInHook);
      finishWorkAnswers(checked.finishedWorkAnswers);
      const auto& notices = checked.unseen;
      if (notices.empty()) {
        // All handled elsewhere meanwhile.
        dropHeld(box, "mail", 0644, hold.token);
        onStop(leave);
        heldElsewhere = held.empty();
      } else {
        WakeOutput out = wakeOutput(notices, briefs.get());
        // Held from the write to the end of the process: once the notices are
        // out, a stop signal waits until they count as delivered and this
        // process has ended with the status that has the host pass them on.
        // Stopped half-way, it would end with 0, and the host would drop what
        // it printed.
        std::unique_lock<std::mutex> handing(stopLock());
        if (!writeOutput(2, out.text)) {
          onStop(leave);
          handing.unlock();
          // Nobody reads this wake's output: the notices go where the chat's
          // next prompt finds them, and answers back to their question.
          logf("could not hand %zu notices to session %ld", notices.size(), claude);
          returnWorkAnswers(returnMailbox(claude, hold.token));
          return finish(0);
        }
        // While this process lives the lines stay held, however long it
        // takes; killed before the hand-over is recorded (its host then
        // passes nothing on), it leaves them to be offered again.
        HandOverMark mark(hold.token);
        stopAfterOutputForTests();
        markDelivered(out.ids);
        finishWorkAnswers(out.ids);
        mark.recorded();
        dropHeld(box, "mail", 0644, hold.token);
        clearHandedOver(hold.token);
        logf("woke session %ld with %zu", claude, notices.size());
        recordMany(out.got);
        finish(2);
        std::fflush(nullptr);
        std::_Exit(2);
      }
    }
    if (std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(15)) {
      if (!isActive(claude)) {
        logf("session %ld idle: stops receiving", claude);
        return finish(0);
      }
      idleSince = std::chrono::steady_clock::now();
    }
    if (!watch) {
      watch.emplace(std::vector<std::string>{path("mail"), path("waiters")}, claude);
      continue;
    }
    double toIdleCheck = 15 - std::chrono::duration<double>(std::chrono::steady_clock::now() - idleSince).count();
    watch->wait(heldElsewhere ? std::min(toIdleCheck, 0.5) : toIdleCheck);
  }
  return finish(0);
}

}  // namespace crew
