// Process and report helpers shared by the benchmarks that start real
// processes (see bench_util.h).
#include "bench_util.h"

#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace benchutil {

// Empty until runBench has made the folder; stateDir is worked out on each call, so it follows.
std::string tmpDir;
std::string stateDir() { return tmpDir + "/state"; }

// --- processes -------------------------------------------------------------

// The signal handler reads these, so they are plain lock-free values.
std::atomic<pid_t> children[kMaxChildren];
// Set by onSignal and not cleared again, so each later step that looks at it gives up too.
volatile std::sig_atomic_t interrupted = 0;

std::map<std::string, std::string> baseEnv() {
  const char* p = std::getenv("PATH");
  return {{"PATH", p ? p : "/usr/bin:/bin"}, {"HOME", tmpDir + "/home"}};
}

// Forks and runs argv[0] through execve, which does not search PATH, so argv[0] must be a path.
// The new pid goes into a free slot of children, where endChildren and onSignal find it; whoever
// reaps it earlier must call forget.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd, int errFd,
            int inFd) {
  // The argument and environment arrays are built before the fork, so the child has no memory to
  // allocate and makes just system calls. The pointers lead into argCopy and envText, which must
  // not change from here on.
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (interrupted) throw Failed("interrupted");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw Failed("could not start " + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent pid shows that, and the child quits.
    if (::getppid() != parent) ::_exit(127);
    // The copies dup2 makes on 0, 1 and 2 stay open across execve, while this descriptor closes
    // itself there.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(inFd >= 0 ? inFd : null, 0);
    ::dup2(outFd >= 0 ? outFd : null, 1);
    ::dup2(errFd >= 0 ? errFd : null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Claims the first slot that holds 0. With all 16 taken, the child could not be ended with the
  // others, so it is killed and reaped before the throw.
  for (auto& c : children) {
    pid_t empty = 0;
    if (c.compare_exchange_strong(empty, pid)) return pid;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  throw Failed("too many processes");
}

void forget(pid_t pid) {
  for (auto& c : children) {
    // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
    pid_t mine = pid;
    c.compare_exchange_strong(mine, 0);
  }
}

// Throws when the process has ended (it is reaped then).
void checkRunning(pid_t pid, const std::string& name) {
  if (interrupted) throw Failed("interrupted");
  int st = 0;
  // With WNOHANG, waitpid returns 0 for a child still running and its pid once it has ended.
  if (::waitpid(pid, &st, WNOHANG) != pid) return;
  // A reaped pid may be given to another process, so it must leave the table before anything
  // signals the table again.
  forget(pid);
  std::string how =
      WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st));
  throw Failed(name + " ended unexpectedly (" + how + ")");
}

// TERM first, so that each ends normally; KILL for whatever is still there
// after a few seconds.
void endChildren() {
  for (auto& c : children) {
    if (pid_t p = c.load()) ::kill(p, SIGTERM);
  }
  // All children share one limit of 4 s, looked at every 20 ms, so a run whose children end
  // quickly does not wait it out.
  auto deadline = Clock::now() + std::chrono::seconds(4);
  while (true) {
    bool left = false;
    for (auto& c : children) {
      pid_t p = c.load();
      if (!p) continue;
      if (::waitpid(p, nullptr, WNOHANG) == p) {
        c = 0;
      } else {
        left = true;
      }
    }
    if (!left || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Taking the pid out of its slot first keeps onSignal from signalling it once it is reaped here.
  for (auto& c : children) {
    if (pid_t p = c.exchange(0)) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
}

// The children go at once; the step in progress then fails on their absence
// and the usual path cleans up.
void onSignal(int) {
  // Set before the kills, so that a step which then finds its child gone reports an interruption,
  // not a failure. The slots keep their pids, since endChildren still has to reap them.
  interrupted = 1;
  for (auto& c : children) {
    if (pid_t p = c.load()) ::kill(p, SIGKILL);
  }
}

std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty text, which runBench leaves out of its report.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Steps back one newline per line asked for. A final newline uses up one of them: for "a\nb\nc\n",
// 2 lines go back to the newlines at 5 and 3 and give "c\n". With too few newlines the whole text
// comes back.
std::string tail(const std::string& text, int lines) {
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at == text.size() ? at : at + 1);
}

// Needs at least one value. For an even count it takes the upper of the two middle ones: 4, 1, 3,
// 2 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string machine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, which can be fewer than those online; the
  // online count is the fallback.
  long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
  struct utsname u;
  std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "unknown";
  double avg[3] = {0, 0, 0};
  std::string loadAvg;
  if (::getloadavg(avg, 3) == 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ", load average %.1f", avg[0]);
    loadAvg = buf;
  }
  return "nproc " + std::to_string(cpus) + ", kernel " + kernel + loadAvg;
}

// Both outputs share one pipe, so the text keeps the order in which they were written, and on
// failure it becomes part of the error.
std::string capture(const std::vector<std::string>& argv, double limit, const std::map<std::string, std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Failed("pipe failed");
  pid_t pid;
  // start can throw, and both pipe ends would then stay open.
  try {
    pid = start(argv, env, out[1], out[1]);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  std::string text;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  bool late = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so that the time limit and an interruption are noticed while
    // the program prints nothing.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char buf[4096];
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      // End of file comes once every copy of the write end is closed, which is why this process
      // closes its own right after the start.
      if (got == 0) break;
    }
    if (interrupted) break;
    if (Clock::now() > deadline) {
      late = true;
      break;
    }
  }
  ::close(out[0]);
  // Without the kill, the waitpid below would block until the program ended by itself.
  if (late || interrupted) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  forget(pid);
  if (interrupted) throw Failed("interrupted");
  if (late) throw Failed(argv[0] + " took longer than " + std::to_string(static_cast<int>(limit)) + " s");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw Failed(argv[0] + " failed:\n" + text);
  return text;
}

pid_t startListening(const std::vector<std::string>& argv, const std::string& errFile, std::string& url) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Failed("pipe failed");
  int err = ::open((tmpDir + "/" + errFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = start(argv, baseEnv(), out[1], err);
  ::close(out[1]);
  ::close(err);
  std::string first;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until the first newline, the 10 s limit or the end of the output; whatever came by then
  // is judged below.
  while (first.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
    char buf[512];
    // After a timeout revents is 0, so nothing is read and the loop goes round again; a read would
    // block there.
    ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? ::read(out[0], buf, sizeof buf) : 0;
    if (n > 0) first.append(buf, static_cast<std::size_t>(n));
    // A hangup can arrive with bytes still in the pipe, so the loop ends on it just when a read
    // brings nothing more.
    if (p.revents & POLLHUP && n <= 0) break;
  }
  // The read end stays open: the server may write more, and must not fail on it.
  first = first.substr(0, first.find('\n'));
  if (first.rfind("listening on ", 0) != 0) throw Failed(argv[0] + " did not start: " + first);
  // 13 is the length of "listening on ", so the rest of the line is the URL.
  url = first.substr(13);
  return pid;
}

pid_t startTeamServer(const std::string& program, std::string& base) {
  pid_t pid = startListening({program, "--port", "0"}, "server.err", base);
  ::setenv("KELVRA_DAVID_URL", base.c_str(), 1);
  // Must follow the setenv, and the server must be up first, because its address is known just
  // from its first line.
  crew::reloadSettings();
  return pid;
}

// base must be the server in this process's settings, or AuthRecord::signedInHere rejects the
// record; so startTeamServer comes first.
void writeSignedIn(const crew::Json& minted, const std::string& base) {
  if (!crew::writeJSON("auth.json", crew::Json{{"client_id", minted["client_id"]},
                                               {"access_token", minted["access_token"]},
                                               {"refresh_token", minted["refresh_token"]},
                                               {"expires_at", crew::now() + 3600},
                                               {"base", base}})) {
    throw Failed("cannot write auth.json");
  }
}

crew::HttpResponse call(const std::string& method, const std::string& url, const crew::Headers& headers,
                        std::optional<std::string> body) {
  crew::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = std::move(body);
  req.timeout = 120;
  // Each call opens its own connection, so none depends on what an earlier one left behind.
  req.reuse = false;
  return crew::net().send(req);
}

crew::Json control(const std::string& base, const std::string& method, const std::string& path,
                   const crew::Json& body) {
  std::optional<std::string> sent;
  crew::Headers headers;
  if (!body.is_null()) {
    sent = crew::toJSON(body);
    headers = {{"Content-Type", "application/json"}};
  } else if (method == "POST") {
    // A POST without a JSON body sends an empty body instead of none; other methods send none.
    sent = "";
  }
  crew::HttpResponse r = call(method, base + path, headers, std::move(sent));
  if (!r.ok()) throw Failed("team server " + method + " " + path + ": " + r.error.message());
  // Integer division keeps the class of the status: 204 gives 2 and passes, 302 gives 3 and
  // throws.
  if (r.status / 100 != 2) {
    throw Failed("team server " + method + " " + path + ": HTTP " + std::to_string(r.status) + " " + r.body);
  }
  // A reply that is empty or not JSON comes back as null, not as an error.
  return crew::parseJSON(r.body).value_or(crew::Json());
}

// hub.json is looked up through this process's own state folder, so that must be stateDir(), as
// runBench sets it.
HubAt startHub(const std::string& program, const std::string& base) {
  auto env = baseEnv();
  env["KELVRA_DAVID_LISTENER_HOME"] = stateDir();
  env["KELVRA_DAVID_URL"] = base;
  env["KELVRA_DAVID_NO_HUB"] = "1";
  env["KELVRA_DAVID_AUTO_SIGN_IN"] = "0";
  int out = ::open((tmpDir + "/hub.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  HubAt hub;
  hub.pid = start({program, "hub", "--keep"}, env, out, out);
  if (out >= 0) ::close(out);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (true) {
    // Throws as soon as the hub has ended, instead of waiting out the 20 s.
    checkRunning(hub.pid, "the hub");
    auto rec = crew::readJSON("hub.json");
    // The pid must match, so a hub.json that another hub left in the folder is not taken for this
    // one's.
    if (rec && crew::member(*rec, "pid") == crew::Json(static_cast<long>(hub.pid))) {
      hub.port = crew::member(*rec, "port").get<int>();
      hub.token = crew::member(*rec, "token").get<std::string>();
      return hub;
    }
    if (Clock::now() > deadline) throw Failed("the hub never wrote hub.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int runBench(const char* name, const std::function<int()>& bench, const std::vector<std::string>& logs) {
  // Writing to a child that has ended then returns an error the caller can report, instead of
  // killing the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("kelvra-") + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "%s: cannot make a temporary folder: %s\n", name, std::strerror(errno));
    return 1;
  }
  tmpDir = tmpl;
  // The benchmark writes state through the program's own code, so it must
  // see the private folders too.
  ::setenv("KELVRA_DAVID_LISTENER_HOME", stateDir().c_str(), 1);
  ::setenv("HOME", (tmpDir + "/home").c_str(), 1);
  ::setenv("KELVRA_DAVID_NO_HUB", "1", 1);
  ::setenv("KELVRA_DAVID_AUTO_SIGN_IN", "0", 1);
  // Installed once tmpDir is set, so that an interrupted run goes through the cleanup below.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);

  int status = 0;
  try {
    status = bench();
  } catch (const std::exception& e) {
    if (interrupted) {
      std::fprintf(stderr, "%s: interrupted\n", name);
      // 130 is the shell's customary status for a program stopped by SIGINT (128 + 2); it is used
      // here for all three signals.
      status = 130;
    } else {
      std::fprintf(stderr, "%s: FAILED: %s\n", name, e.what());
      status = 1;
    }
    // The logs lie inside tmpDir, so their ends must be printed before the folder is removed.
    for (const auto& f : logs) {
      std::string t = tail(readText(tmpDir + "/" + f), 15);
      if (!t.empty() && !interrupted) std::fprintf(stderr, "--- last lines of %s:\n%s", f.c_str(), t.c_str());
    }
  }
  // The children end before the folder goes, since they may still be writing into it.
  endChildren();
  // With an error code, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  std::filesystem::remove_all(tmpDir, ec);
  return status;
}

}  // namespace benchutil
