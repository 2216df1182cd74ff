// Times the hub's routing end to end through real processes on loopback:
// events posted to the local team server travel its event stream to a
// `kelvra-teams hub`, which writes notices into a live chat's mailbox. The
// mailbox is watched with inotify, so the times carry no polling delay of
// this program. Everything lives in a temporary folder of its own; the user's
// state and home are never used, and every process started here is ended
// here, also when a step fails.
#include "json.h"
#include "jsonlines.h"
#include "net.h"
#include "notices.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using crew::Json;

// The hub's batch window: what every notice waits at least.
constexpr double kWindow = 1.5;
constexpr int kRuns = 3;
constexpr int kSingles = 40;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string tmpDir;
std::string stateDir() { return tmpDir + "/state"; }

double since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// --- processes -------------------------------------------------------------

// The signal handler reads these, so they are plain lock-free values.
constexpr int kMaxChildren = 4;
std::atomic<pid_t> children[kMaxChildren];
volatile std::sig_atomic_t interrupted = 0;

std::map<std::string, std::string> baseEnv() {
  const char* p = std::getenv("PATH");
  return {{"PATH", p ? p : "/usr/bin:/bin"}, {"HOME", tmpDir + "/home"}};
}

// Starts a program with exactly this environment, its output into outFd and
// errFd (or the null device). The child dies with this program even when it
// is killed outright, so nothing is ever left running.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd = -1,
            int errFd = -1) {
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
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(outFd >= 0 ? outFd : null, 1);
    ::dup2(errFd >= 0 ? errFd : null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  for (auto& c : children) {
    pid_t empty = 0;
    if (c.compare_exchange_strong(empty, pid)) return pid;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  throw Failed("too many processes");
}

// Throws when the process has ended (it is reaped then).
void checkRunning(pid_t pid, const std::string& name) {
  if (interrupted) throw Failed("interrupted");
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) != pid) return;
  for (auto& c : children) {
    pid_t mine = pid;
    c.compare_exchange_strong(mine, 0);
  }
  std::string how =
      WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st));
  throw Failed(name + " ended unexpectedly (" + how + ")");
}

// TERM first, so the hub finishes its batch and the server ends its streams
// normally; KILL for whatever is still there after a few seconds.
void endChildren() {
  for (auto& c : children) {
    if (pid_t p = c.load()) ::kill(p, SIGTERM);
  }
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
  interrupted = 1;
  for (auto& c : children) {
    if (pid_t p = c.load()) ::kill(p, SIGKILL);
  }
}

// --- the team server ---------------------------------------------------------

std::string base;

Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
  crew::HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (!body.is_null()) {
    req.body = crew::toJSON(body);
    req.headers = {{"Content-Type", "application/json"}};
  } else if (method == "POST") {
    req.body = "";
  }
  req.timeout = 120;
  req.reuse = false;
  crew::HttpResponse r = crew::net().send(req);
  if (!r.ok()) throw Failed("team server " + method + " " + path + ": " + r.error);
  if (r.status / 100 != 2) {
    throw Failed("team server " + method + " " + path + ": HTTP " + std::to_string(r.status) + " " + r.body);
  }
  return crew::parseJSON(r.body).value_or(Json());
}

long openStreams() { return crew::member(control("GET", "/_control/streams"), "open").get<long>(); }
long queuedEvents() { return crew::member(control("GET", "/_control/streams"), "queued").get<long>(); }

Json event(const std::string& id) {
  return Json{{"id", id}, {"thread", "t-" + id}, {"team", "core"},
              {"seq", 1}, {"from", "ana"},       {"summary", "routing sample " + id}};
}

// --- the mailbox -------------------------------------------------------------

// A chat's mailbox read as it grows: woken by inotify on the mail folder, it
// parses only the bytes added since the last look.
class Mailbox {
 public:
  Mailbox(const std::string& folder, std::string file) : file_(std::move(file)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
      throw Failed("cannot watch " + folder + ": " + std::strerror(errno));
    }
  }
  ~Mailbox() { ::close(fd_); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void expect(const std::vector<std::string>& ids) {
    waiting_.clear();
    waiting_.insert(ids.begin(), ids.end());
    expected_ = ids.size();
  }

  // The moment the last expected id was read. check runs on every wake-up
  // and may throw (a process that died).
  Clock::time_point wait(Clock::time_point deadline, const std::function<void()>& check) {
    while (true) {
      readNew();
      if (waiting_.empty()) return Clock::now();
      check();
      if (Clock::now() > deadline) {
        throw Failed(std::to_string(waiting_.size()) + " of " + std::to_string(expected_) +
                     " events never reached the chat's mailbox");
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buf[16384];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
      }
    }
  }

  // Removes the file; the next notice starts a new one.
  void remove() {
    crew::locked("mail", [&] { ::unlink(file_.c_str()); });
    offset_ = 0;
    partial_.clear();
  }

 private:
  void readNew() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size < offset_) {
      // Replaced by a shorter file: ids already seen are simply seen again.
      offset_ = 0;
      partial_.clear();
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, offset_)) > 0) {
      partial_.append(buf, static_cast<std::size_t>(n));
      offset_ += n;
    }
    ::close(fd);
    auto end = partial_.rfind('\n');
    if (end == std::string::npos) return;
    for (const auto& line : crew::parseLines(std::string_view(partial_).substr(0, end + 1))) {
      const Json& id = crew::member(line, "id");
      if (id.is_string()) waiting_.erase(id.get<std::string>());
      const Json& ids = crew::member(line, "ids");
      if (ids.is_array()) {
        for (const auto& i : ids) {
          if (i.is_string()) waiting_.erase(i.get<std::string>());
        }
      }
    }
    partial_.erase(0, end + 1);
  }

  int fd_ = -1;
  std::string file_;
  off_t offset_ = 0;
  std::string partial_;
  std::unordered_set<std::string> waiting_;
  std::size_t expected_ = 0;
};

// --- the measurements ----------------------------------------------------------

struct Run {
  pid_t hub = 0;
  pid_t server = 0;
  pid_t chat = 0;
  std::unique_ptr<Mailbox> mail;
  int sent = 0;

  void check() {
    checkRunning(hub, "the hub");
    checkRunning(server, "the team server");
    checkRunning(chat, "the chat process");
  }

  // The hub has finished the batch in hand (its journal is gone) and the
  // server holds nothing back for it.
  void waitSettled() {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string journal = stateDir() + "/routing.jsonl";
    while (::access(journal.c_str(), F_OK) == 0 || queuedEvents() != 0) {
      check();
      if (Clock::now() > deadline) throw Failed("the hub did not finish routing within 60 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  struct Timed {
    double total = 0;  // from just before the post until the last id is in the mailbox
    double post = 0;   // until the server answered the post
  };

  Timed send(const std::vector<std::string>& ids, double limit) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(event(id));
    std::string body = crew::toJSON(list);
    mail->expect(ids);
    auto t0 = Clock::now();
    crew::HttpRequest req;
    req.method = "POST";
    req.url = base + "/_control/events";
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    req.timeout = 120;
    req.reuse = false;
    crew::HttpResponse r = crew::net().send(req);
    auto posted = Clock::now();
    if (!r.ok() || r.status != 200) throw Failed("posting events failed: " + (r.ok() ? r.body : r.error));
    auto t1 = mail->wait(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)),
                         [this] { check(); });
    return {since(t0, t1), since(t0, posted)};
  }

  Timed burst(int n) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(n));
    std::string prefix = "b" + std::to_string(++sent) + "-";
    for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
    Timed t = send(ids, 60 + n * 0.02);
    waitSettled();
    mail->remove();
    return t;
  }

  Timed single() {
    Timed t = send({"s" + std::to_string(++sent)}, 30);
    waitSettled();
    return t;
  }
};

std::string readText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

std::string tail(const std::string& text, int lines) {
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at == text.size() ? at : at + 1);
}

int countBusy(const std::string& log) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find("hub busy", at)) != std::string::npos; ++at) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank: the smallest sample with at least p of all at or below it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string ms(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
  return buf;
}

std::string secs(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", seconds);
  return buf;
}

std::string machine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
  struct utsname u;
  std::string kernel = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "unknown";
  return "nproc " + std::to_string(cpus) + ", kernel " + kernel;
}

void bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  Run run;

  // The team server, on a port of its own choosing.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw Failed("pipe failed");
  int serverErr = ::open((tmpDir + "/server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  run.server = start({TEAM_SERVER_BIN, "--port", "0"}, baseEnv(), out[1], serverErr);
  ::close(out[1]);
  ::close(serverErr);
  std::string first;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (first.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
    char buf[512];
    ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? ::read(out[0], buf, sizeof buf) : 0;
    if (n > 0) first.append(buf, static_cast<std::size_t>(n));
    if (p.revents & POLLHUP && n <= 0) break;
  }
  // The read end stays open: the server may write more, and must not fail on it.
  first = first.substr(0, first.find('\n'));
  if (first.rfind("listening on ", 0) != 0) throw Failed("the team server did not start: " + first);
  base = first.substr(13);
  ::setenv("KELVRA_DAVID_URL", base.c_str(), 1);
  crew::reloadSettings();

  // Signed in without a browser: tokens minted by the server itself.
  Json minted = control("POST", "/_control/tokens", Json{{"expires_in", 3600}});
  if (!crew::writeJSON("auth.json", Json{{"client_id", minted["client_id"]},
                                         {"access_token", minted["access_token"]},
                                         {"refresh_token", minted["refresh_token"]},
                                         {"expires_at", crew::now() + 3600},
                                         {"base", base}})) {
    throw Failed("cannot write auth.json");
  }

  // A live chat: a living process with a fresh record.
  run.chat = start({"/bin/sleep", "3600"}, baseEnv());
  crew::active chat;
  chat.pid = run.chat;
  chat.cwd = tmpDir + "/project";
  chat.activated = chat.lastPrompt = crew::now();
  crew::writeActive(chat);
  run.mail = std::make_unique<Mailbox>(stateDir() + "/mail", stateDir() + "/" + crew::mailbox(run.chat));

  auto env = baseEnv();
  env["KELVRA_DAVID_LISTENER_HOME"] = stateDir();
  env["KELVRA_DAVID_URL"] = base;
  env["KELVRA_DAVID_NO_HUB"] = "1";
  env["KELVRA_DAVID_AUTO_SIGN_IN"] = "0";
  int hubOut = ::open((tmpDir + "/hub.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  run.hub = start({KELVRA_TEAMS_BIN, "hub", "--keep"}, env, hubOut, hubOut);
  ::close(hubOut);
  deadline = Clock::now() + std::chrono::seconds(20);
  while (openStreams() != 1) {
    run.check();
    if (Clock::now() > deadline) throw Failed("the hub never connected to the team server's event stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::fprintf(stderr, "measuring: %s\n", machine().c_str());
  const std::vector<int> sizes = {100, 1000, 10000};
  std::map<int, std::vector<Run::Timed>> bursts;
  for (int n : sizes) {
    for (int i = 0; i < kRuns; ++i) {
      bursts[n].push_back(run.burst(n));
      std::fprintf(stderr, "  burst of %d: %s\n", n, secs(bursts[n].back().total).c_str());
    }
  }
  std::vector<double> delays, singlePosts;
  for (int i = 0; i < kSingles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Run::Timed t = run.single();
    delays.push_back(t.total - kWindow);
    singlePosts.push_back(t.post);
  }
  std::fprintf(stderr, "  %d single events done\n", kSingles);
  std::string log = readText(stateDir() + "/listener.log.1") + readText(stateDir() + "/listener.log");
  int busy = countBusy(log);

  std::printf("Hub routing on loopback: team server -> event stream -> kelvra-teams hub -> chat mailbox\n");
  std::printf("Machine: %s\n", machine().c_str());
  std::printf("Batch window: %.1f s (a notice waits at least this long)\n\n", kWindow);
  std::printf("Bursts: one POST of N ordinary events, median of %d runs\n\n", kRuns);
  std::printf(
      "| events | runs (total)                | total   | beyond window | events/s beyond window | "
      "events/s overall | POST answered |\n");
  std::printf(
      "|-------:|-----------------------------|--------:|--------------:|-----------------------:|"
      "-----------------:|--------------:|\n");
  for (int n : sizes) {
    std::vector<double> totals, posts;
    for (const auto& r : bursts[n]) {
      totals.push_back(r.total);
      posts.push_back(r.post);
    }
    std::string each;
    for (double v : totals) each += (each.empty() ? "" : " / ") + secs(v);
    double total = median(totals);
    double beyond = total - kWindow;
    char rate[48], overall[48];
    if (beyond > 0) {
      std::snprintf(rate, sizeof rate, "%.0f ev/s", n / beyond);
    } else {
      std::snprintf(rate, sizeof rate, "n/a (see below)");
    }
    std::snprintf(overall, sizeof overall, "%.0f ev/s", n / total);
    std::printf("| %6d | %-27s | %7s | %13s | %22s | %16s | %13s |\n", n, each.c_str(), secs(total).c_str(),
                ms(beyond).c_str(), rate, overall, ms(median(posts)).c_str());
  }
  std::printf(
      "\nA batch is routed as soon as it holds 1,000 events, without waiting for the window,\n"
      "so bursts of 1,000 or more can finish inside it; the overall rate fits them better.\n");
  std::printf("\nSingle events: %d samples, delay beyond the %.1f s window\n\n", kSingles, kWindow);
  std::printf("| p50    | p90    | p99    | max    |\n");
  std::printf("|-------:|-------:|-------:|-------:|\n");
  std::printf("| %6s | %6s | %6s | %6s |\n", ms(percentile(delays, 0.5)).c_str(), ms(percentile(delays, 0.9)).c_str(),
              ms(percentile(delays, 0.99)).c_str(), ms(*std::max_element(delays.begin(), delays.end())).c_str());
  std::printf("\nThe POST of one event was answered in %s (median); it is part of each sample.\n",
              ms(median(singlePosts)).c_str());
  std::printf("\n\"hub busy\" lines in listener.log: %s\n", busy ? std::to_string(busy).c_str() : "none");
  // Removing the tens of thousands of claim folders can take a while on some
  // file systems; the report must not wait for it.
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-routing-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "routing_bench: cannot make a temporary folder: %s\n", std::strerror(errno));
    return 1;
  }
  tmpDir = tmpl;
  // This process writes the chat's record and auth.json through the
  // program's own code, so it must see the private folders too.
  ::setenv("KELVRA_DAVID_LISTENER_HOME", stateDir().c_str(), 1);
  ::setenv("HOME", (tmpDir + "/home").c_str(), 1);
  ::setenv("KELVRA_DAVID_NO_HUB", "1", 1);
  ::setenv("KELVRA_DAVID_AUTO_SIGN_IN", "0", 1);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);

  int status = 0;
  try {
    bench();
  } catch (const std::exception& e) {
    if (interrupted) {
      std::fprintf(stderr, "routing_bench: interrupted\n");
      status = 130;
    } else {
      std::fprintf(stderr, "routing_bench: FAILED: %s\n", e.what());
      status = 1;
    }
    for (const char* f : {"state/listener.log", "hub.out", "server.err"}) {
      std::string t = tail(readText(tmpDir + "/" + f), 15);
      if (!t.empty() && !interrupted) std::fprintf(stderr, "--- last lines of %s:\n%s", f, t.c_str());
    }
  }
  endChildren();
  std::fprintf(stderr, "removing %s\n", tmpDir.c_str());
  std::error_code ec;
  std::filesystem::remove_all(tmpDir, ec);
  return status;
}
