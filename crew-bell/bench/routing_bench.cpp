// Times the hub's routing end to end through real processes on loopback:
// events posted to the local team server travel its event stream to a
// `kelvra-teams hub`, which writes notices into a live chat's mailbox. The
// mailbox is watched with inotify, so the times carry no polling delay of
// this program. Everything lives in a temporary folder of its own; the user's
// state and home are never used, and every process started here is ended
// here, also when a step fails.
#include "bench_util.h"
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

using namespace benchutil;
using crew::Json;

// The hub's batch window: what every notice waits at least.
constexpr double kWindow = 1.5;
constexpr int kRuns = 3;
constexpr int kSingles = 400;

double since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

// --- the team server ---------------------------------------------------------

std::string base;

Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
  return benchutil::control(base, method, path, body);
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
    if (!r.ok() || r.status != 200) throw Failed("posting events failed: " + (r.ok() ? r.body : r.error.message()));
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

int countBusy(const std::string& log) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find("hub busy", at)) != std::string::npos; ++at) ++n;
  return n;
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

void bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  Run run;

  // The team server, on a port of its own choosing, and this folder signed
  // in to it.
  run.server = startTeamServer(TEAM_SERVER_BIN, base);
  writeSignedIn(control("POST", "/_control/tokens", Json{{"expires_in", 3600}}), base);

  // A live chat: a living process with a fresh record.
  run.chat = start({"/bin/sleep", "3600"}, baseEnv());
  crew::ActiveChat chat;
  chat.pid = run.chat;
  chat.cwd = tmpDir + "/project";
  chat.activated = chat.lastPrompt = crew::now();
  crew::writeActive(chat);
  run.mail = std::make_unique<Mailbox>(stateDir() + "/mail", stateDir() + "/" + crew::mailbox(run.chat));

  run.hub = startHub(KELVRA_TEAMS_BIN, base).pid;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (openStreams() != 1) {
    run.check();
    if (Clock::now() > deadline) throw Failed("the hub never connected to the team server's event stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string atStart = machine();
  std::fprintf(stderr, "measuring: %s\n", atStart.c_str());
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
    if ((i + 1) % 50 == 0) std::fprintf(stderr, "  %d single events\n", i + 1);
  }
  std::fprintf(stderr, "  %d single events done\n", kSingles);
  std::string log = readText(stateDir() + "/listener.log.1") + readText(stateDir() + "/listener.log");
  int busy = countBusy(log);

  std::printf("Hub routing on loopback: team server -> event stream -> kelvra-teams hub -> chat mailbox\n");
  std::printf("Machine at the start: %s\nMachine at the end:   %s\n", atStart.c_str(), machine().c_str());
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
  return runBench("routing",
                  [] {
                    bench();
                    return 0;
                  },
                  {"state/listener.log", "hub.out", "server.err"});
}
