/*
 * Runs the hub as the one holder of leader.lock, and lets other processes start it or end an older
 * one. ensureHub probes the lock and, when it is free or replaceHub has freed it, starts the
 * program detached with the argument hub. runHub keeps the lock until it ends, publishes its pid,
 * port and token in hub.json, recovers the journals, starts the worker threads and then loops over
 * clean-up until the hub is idle. replaceHub finds its target through hub.json and waits for the
 * lock to come free.
 */
#include "hub_process.h"

#include "codex_bridge.h"
#include "downloads.h"
#include "hub.h"
#include "loopback.h"
#include "loose.h"
#include "net.h"
#include "notices.h"
#include "platform.h"
#include "router.h"
#include "sessions.h"
#include "settings.h"
#include "spaced_notices.h"
#include "statedir.h"
#include "stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace crew {
// Tries to take the lock; closing the descriptor gives it back when the try succeeded. A lock file
// that cannot be opened counts as no hub.
bool hubRunning() {
  int fd = openFile(path("leader.lock"), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return false;
  bool held = lockFile(fd, false) != 0;
  closeFile(fd);
  return held;
}

bool testBinary(std::string_view p) {
  auto cut = p.find_last_of("/\\");
  // "C:\bin\Hub.TEST.exe" is cut to "Hub.TEST.exe" and lowered to "hub.test.exe", which matches.
  std::string last(cut == std::string_view::npos ? p : p.substr(cut + 1));
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view s) {
    return last.size() >= s.size() && last.compare(last.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".test") || ends(".test.exe");
}

bool isHubProcess(long pid) {
  std::string comm = ps(pid, "comm=");
  auto slash = comm.rfind('/');
  std::string name = slash == std::string::npos ? comm : comm.substr(slash + 1);
  if (name.rfind("kelvra-teams", 0) != 0) return false;
  std::string args = ps(pid, "args=");
  bool endsHub = args.size() >= 4 && args.compare(args.size() - 4, 4, " hub") == 0;
  // The first form is how ensureHub starts a hub, with hub as the last argument.
  return endsHub || args.find(" hub --keep") != std::string::npos;
}

bool replaceHub(bool force) {
  auto first = readJSON("hub.json");
  if (!first) return false;
  auto pid = number(member(*first, "pid"));
  // kill takes zero and negative pids as process groups, so they must not get through.
  if (!pid || *pid <= 0) return false;
  long p = static_cast<long>(integer(member(*first, "pid")).value_or(0));
  if (p == static_cast<long>(::getpid())) return false;
  std::string version;
  if (auto st = hubCall("GET", "/status")) version = stringOrEmpty(member(*st, "version"));
  // force skips only this version check; the checks of the process and of hub.json still apply.
  if (!force && !earlierVersion(version, kVersion)) return false;
  if (!isHubProcess(p)) return false;
  auto second = readJSON("hub.json");
  if (!second) return false;
  // The status call and ps take time, in which another hub may have written hub.json. Types are
  // compared too, because the JSON library finds 1 and 1.0 equal.
  auto same = [&](const char* key) {
    const Json& a = member(*first, key);
    const Json& b = member(*second, key);
    return a == b && a.type() == b.type();
  };
  if (!same("pid") || !same("token")) return false;
  if (::kill(static_cast<pid_t>(p), SIGTERM) != 0) return false;
  // Waits about 3 seconds at most (30 times 100 ms), leaving early once the lock is free.
  for (int i = 0; i < 30; ++i) {
    if (!hubRunning()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  logf("ended the older hub %s (pid %ld) for %s", version.c_str(), p, kVersion);
  return !hubRunning();
}

void ensureHub(const std::string& executable) {
  const char* noHub = std::getenv("KELVRA_DAVID_NO_HUB");
  if (noHub && std::string_view(noHub) == "1") return;
  if (hubRunning() && !replaceHub(false)) return;
  std::string exe = executable.empty() ? ownExecutable() : executable;
  // A test binary would otherwise start itself again as a hub.
  if (exe.empty() || testBinary(exe)) return;
  startDetached(exe, {exe, "hub"}, {"KELVRA_DAVID_SESSION="}, true);
}

void cleanClaims(double maxAge) {
  std::string dir = path("claims");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first and removed after the folder is closed, so that the listing does not
  // change while it is read.
  std::vector<std::string> old;
  double t = now();
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // With a maxAge of 259200, an entry 260000 seconds old goes and one of exactly 259200 stays.
    if (t - mtime > maxAge) old.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : old) {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + n, ec);
  }
}

void recoverJournals(Hub& h) {
  recoverSpacing(h);
  recoverRouting(h);
}

int runHub(bool keep) {
  prepare();
  int lockFd = openFile(path("leader.lock"), O_RDWR | O_CREAT, 0644);
  if (lockFd < 0) return 1;
  if (lockFile(lockFd, false) != 0) {
    if (keep) std::printf("A Kelvra David hub already runs on this computer.\n");
    closeFile(lockFd);
    // Losing the race for the lock is no failure, so the exit code is 0.
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that every thread leaves stop
  // signals to the one that handles them.
  catchStopSignals();
  for (const char* sub : {"sessions", "claims", "mail", "waiters", "active"}) ::chmod(path(sub).c_str(), 0700);
  removeStaleTemps();
  removeStaleParts();

  std::string bearer = token(24);
  if (bearer.empty()) {
    logf("hub could not make its token");
    closeFile(lockFd);
    return 1;
  }
  Hub h(keep, bearer, hubTimings());

  auto server = net().server();
  int port = server ? server->bindAnyPort("127.0.0.1") : -1;
  if (port <= 0) {
    logf("hub could not listen: %s", server ? "no port" : "network module missing");
    closeFile(lockFd);
    return 1;
  }
  double since = now();
  writeJSON("hub.json", Json{{"pid", static_cast<long>(::getpid())},
                             {"port", port},
                             {"token", h.token},
                             {"since", since},
                             {"version", kVersion}});
  writeJSON("leader.json", Json{{"pid", static_cast<long>(::getpid())}, {"since", now()}});
  logf("hub on 127.0.0.1:%d", port);

  // Comes before the router and release threads start, so they find the recovered work in place.
  recoverJournals(h);
  returnOrphanMailboxes();

  server->setHeaderTimeout(10);
  server->setGate(tokenGate(h));
  // `/status` is polled by every chat's hooks and the app, and kept
  // between changes.
  Loopback served = loopback(h);
  server->setQuick(std::move(served.quick));
  // The detached threads hold references to server and h in this frame. That works because the
  // loop below is left only through _Exit, which never unwinds the frame.
  std::thread([&server, &h, handle = std::move(served.handle)] { server->serve(handle); }).detach();
  std::thread([&h] { router(h); }).detach();
  std::thread([&h] { flushDelivered(h); }).detach();
  std::thread([&h] { releaseSpacedLoop(h); }).detach();
  std::thread([&h] { lead(h, [&h](const std::string& bytes) { h.arrived(bytes); }); }).detach();
  onStop([&h] {
    // What was claimed is finished first; what waits for its batch is
    // written down, and the next hub routes it.
    logf("hub stops");
    abandonDownloads();
    h.stop();
  });

  for (;;) {
    sleepFor(h.timings.tick);
    cleanClaims(h.timings.claimAge);
    // Chats that ended without their end hook leave mailboxes nobody reads.
    returnOrphanMailboxes();
    if (h.idle()) break;
  }
  logf("hub ends: no Claude session and no Ombrel for a while");
  abandonDownloads();
  h.cursor.flush();
  ::unlink(path("hub.json").c_str());
  // Released only after hub.json is gone: a new hub could take the lock at once, and its own
  // hub.json would then be the one deleted.
  closeFile(lockFd);
  // Serving threads may still run; end without running static destructors
  // under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace crew
