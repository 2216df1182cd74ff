/*
 * Wraps Linux system calls for files, processes, standard streams, stop signals and change
 * waiting, mostly repeating calls that a signal interrupted. Process facts are read from /proc,
 * and children start either detached or with both outputs captured, in each case with higher
 * descriptors closed. The stop thread shares two mutexes and one undo action with the rest of the
 * program. Order matters at startup: the standard streams are guarded before other files are
 * opened, and stop signals are caught before other threads start, because a new thread inherits
 * its creator's signal mask.
 */
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <thread>

extern char** environ;

namespace crew {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be buf.
  const char* t = strerror_r(err, buf, sizeof buf);
  std::string s = t ? t : "unknown error";
  // Lowers the first letter so the text reads on after a prefix, as in "name: no such file or
  // directory". The unsigned char cast keeps tolower defined for bytes above 127.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

int openFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Accepts -1, so error paths can close without checking. An interrupted close is not repeated:
// Linux has already freed the number, and another thread may have been given it.
void closeFile(int fd) {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> readFile(const std::string& path, std::size_t limit, bool strictLimit) {
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      closeFile(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked only once more than limit bytes have arrived, so a file of exactly limit bytes is
    // returned whole even under strictLimit.
    if (out.size() > limit) {
      closeFile(fd);
      if (strictLimit) return std::nullopt;
      out.resize(limit);
      return out;
    }
  }
  closeFile(fd);
  return out;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool alive(long pid) {
  // kill treats 0 and negative ids as process groups, and a larger id would change value in the
  // cast to pid_t, so neither may reach it.
  if (pid < 1 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string procFile(long pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

std::optional<std::string> column(long pid, std::string_view name) {
  if (name == "comm") {
    auto t = readFile(procFile(pid, "comm"));
    if (!t) return std::nullopt;
    return trim(*t);
  }
  if (name == "args") {
    auto t = readFile(procFile(pid, "cmdline"));
    if (!t) return std::nullopt;
    // The kernel ends each argument with a zero byte. After this an argument that contains blanks
    // can no longer be told from two arguments.
    for (char& c : *t) {
      if (c == '\0') c = ' ';
    }
    return trim(*t);
  }
  if (name == "ppid") {
    auto t = readFile(procFile(pid, "stat"));
    if (!t) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses itself;
    // the fields after the last ")" are fixed: state, then the parent id.
    auto close = t->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const char* p = t->c_str() + close + 1;
    char state = 0;
    long ppid = 0;
    // For "12 (a) b) S 7 1", the scan starts after the second parenthesis and reads S and 7, so
    // the parent is 7.
    if (std::sscanf(p, " %c %ld", &state, &ppid) != 2) return std::nullopt;
    return std::to_string(ppid);
  }
  return std::nullopt;
}

}  // namespace

// Takes the columns in the order asked, so "ppid=,comm=" gives something like "7 bash". One column
// that cannot be read empties the whole answer, so a caller never gets a partial row.
std::string ps(long pid, std::string_view columns) {
  if (pid < 1) return {};
  std::string out;
  while (!columns.empty()) {
    auto comma = columns.find(',');
    std::string_view col = columns.substr(0, comma);
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
    if (!col.empty() && col.back() == '=') col.remove_suffix(1);
    auto v = column(pid, col);
    if (!v) return {};
    if (!out.empty()) out += ' ';
    out += *v;
  }
  return trim(out);
}

std::string ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string homeDir() {
  // HOME wins over the user database, and an empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return {};
}

// Reads the directory with getdents64 into a stack buffer, because opendir allocates, and another
// thread may have held the allocator's lock at the moment of the fork.
void closeInheritedListed(int keep) {
  int dir;
  do {
    dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return;
  // Closing entries already listed moves nothing: the listing goes by
  // descriptor number.
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + off);
      off += d->d_reclen;
      int fd = 0;
      const char* c = d->d_name;
      if (*c < '0' || *c > '9') continue;
      // The bound stops fd from overflowing: it is below 100000000 before each step, so it ends at
      // 999999999 at most. A longer name leaves digits unread and fails the end check below.
      for (; *c >= '0' && *c <= '9' && fd < 100000000; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && fd > 2 && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
}

void closeInherited(int keep) {
#ifdef SYS_close_range
  auto closeRange = [](unsigned first, unsigned last) { return ::syscall(SYS_close_range, first, last, 0u) == 0; };
  // Closes the ranges on both sides of keep: with keep 5, 3 to 4 and then 6 upward. With keep 3
  // the lower range is empty and is skipped, since close_range rejects a first number above the
  // last. If either call fails, the walk below closes what is left.
  bool closed = keep > 2 ? (keep == 3 || closeRange(3, static_cast<unsigned>(keep) - 1)) &&
                               closeRange(static_cast<unsigned>(keep) + 1, ~0u)
                         : closeRange(3, ~0u);
  if (closed) return;
#endif
  closeInheritedListed(keep);
}

bool startDetached(const std::string& exe, const std::vector<std::string>& args,
                   const std::vector<std::string>& dropPrefixes, bool newSession) {
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls run, as the caller may have other threads.
  std::vector<char*> argv;
  // These pointers borrow the strings in args and, below, in environ; nothing is copied, so both
  // must stay unchanged until the child has called execve.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& p : dropPrefixes) {
      // A plain prefix comparison: "AB=" drops only the variable AB, while "AB" also drops ABC. An
      // empty prefix would drop every entry.
      if (entry.substr(0, p.size()) == p) drop = true;
    }
    if (!drop) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int null = openFile("/dev/null", O_RDWR);
  if (null < 0) return false;
  // Carries the grandchild's exec error back. Both ends are close-on-exec, so a successful exec
  // closes the writing end and the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    closeFile(null);
    return false;
  }

  pid_t child = ::fork();
  if (child < 0) {
    closeFile(null);
    closeFile(report[0]);
    closeFile(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle child starts the real one and leaves at once, so the real
    // one is adopted by init and never becomes this caller's zombie.
    pid_t grandchild = ::fork();
    // The exit status tells the parent whether the second fork worked. _exit skips exit handlers
    // and stdio buffers copied from the parent, which would otherwise be flushed twice.
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    if (newSession) ::setsid();
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A descriptor someone opened without close-on-exec (a socket, a lock
    // file) must not live on in a browser or a new hub.
    closeInherited(report[1]);
    // The signal mask and ignored signals survive exec. Without this reset, a child started from a
    // thread with the stop signals blocked could not be ended by TERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  closeFile(null);
  // The parent's own copy of the writing end must go first, or the read below would never see end
  // of file.
  closeFile(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an error number means it failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  closeFile(report[0]);
  // Success needs all three: the middle child exited normally, its fork worked, and the pipe ended
  // without an error number.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

Captured capture(const std::vector<std::string>& argv) {
  Captured c;
  if (argv.empty()) {
    c.error = "no program";
    return c;
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    c.error = errnoText(errno);
    return c;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    c.error = errnoText(errno);
    closeFile(out[0]);
    closeFile(out[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else is inherited, close-on-exec or not (glibc closes them with
  // close_range, or by walking /proc/self/fd where that is missing).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held these writing ends, the reads below would never reach end of file.
  closeFile(out[1]);
  closeFile(err[1]);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    c.error = argv[0] + ": " + errnoText(rc);
    closeFile(out[0]);
    closeFile(err[0]);
    return c;
  }
  // Both pipes are watched together. Reading one to its end first could deadlock, with the program
  // blocked on writing to the other once that pipe is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? c.out : c.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFile(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop, and the
        // final cleanup does not close it again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) closeFile(f.fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a program ended by a signal: KILL, number 9, gives 137.
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return c;
}

std::string findOnPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory, so "/a::/b" searches /a, then ".", then /b.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    // Directories usually carry the execute bit too, so access alone would accept a folder of that
    // name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

bool streamClosed[3] = {false, false, false};

// Held by the stop thread from the undo until the process ends, so a thread waiting for stopLock()
// then never goes on. When both mutexes are needed, this one is taken before undoMutex.
std::mutex stopMutex;
std::mutex undoMutex;
std::function<void()> undoAction;

}  // namespace

void guardStandardStreams() {
  // Goes upward from 0, so that when a number is found closed, the lower ones are already taken
  // and open returns exactly that number.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    streamClosed[fd] = true;
    // open gives the lowest free number, which is this one.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

bool standardStreamOpen(int fd) { return fd >= 0 && fd < 3 && !streamClosed[fd]; }

bool writeOutput(int fd, std::string_view text) {
  if (!standardStreamOpen(fd)) return false;
  // Text still buffered by stdio is sent first, or it would appear after this direct write.
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  return writeAll(fd, text) == 0;
}

void catchStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGINT);
    // sigwait needs the signals blocked in the other threads as well; a thread started before this
    // call keeps its own mask and could still take one with the default action.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
      int sig = 0;
      while (sigwait(&stops, &sig) != 0) {
      }
      std::lock_guard<std::mutex> g(stopMutex);
      std::function<void()> undo;
      {
        std::lock_guard<std::mutex> u(undoMutex);
        // Copied and then run outside undoMutex, so the undo may call onStop itself. It must not
        // take stopLock(), which this thread already holds.
        undo = undoAction;
      }
      if (undo) undo();
      // _Exit flushes nothing and runs no destructors, so buffered output has to be written here.
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  });
}

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

// Replaces the previous action; an empty function clears it.
void onStop(std::function<void()> undo) {
  std::lock_guard<std::mutex> u(undoMutex);
  undoAction = std::move(undo);
}

std::mutex& stopLock() { return stopMutex; }

ChangeWatch::ChangeWatch(const std::vector<std::string>& folders, long pid) {
  complete_ = true;
  notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0) complete_ = false;
  for (const auto& f : folders) {
    if (notify_ < 0) break;
    uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
    // A folder that does not exist yet fails here, which only shortens the waits; it is not
    // watched later when it appears.
    if (::inotify_add_watch(notify_, f.c_str(), mask | IN_ONLYDIR) < 0) complete_ = false;
  }
  if (pid > 0) {
    // Fails when the process has already ended, so waits are then capped rather than left without
    // a signal to wake them.
    process_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (process_ < 0) complete_ = false;
  }
}

ChangeWatch::~ChangeWatch() {
  if (notify_ >= 0) ::close(notify_);
  if (process_ >= 0) ::close(process_);
}

void ChangeWatch::wait(double seconds) {
  if (!complete_) seconds = std::min(seconds, 0.5);
  // Rounds up to whole milliseconds, so 0.0001 seconds becomes 1 and not 0, which would make a
  // waiting loop spin. The cap of one day keeps the product within int.
  int ms = seconds <= 0 ? 0 : static_cast<int>(std::min(seconds, 86400.0) * 1000 + 0.999);
  pollfd p[2] = {{notify_, POLLIN, 0}, {process_, POLLIN, 0}};
  // Returns at once for changes queued since the watch was set up. A pidfd stays readable after
  // the process ends, so every later wait returns immediately too.
  int n = ::poll(p, 2, ms);
  if (n > 0 && (p[0].revents & POLLIN)) {
    // The events only say that something changed; callers look for what.
    alignas(inotify_event) char buf[4096];
    // Empties the queue until the non-blocking read fails; events left in it would end the next
    // wait at once.
    while (::read(notify_, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace crew
