// Load on the hub's loopback server, measured with wrk against nginx serving
// a file of the same size on the same machine: `GET /status` with the token
// while pending.jsonl holds 3, 1,000 and 10,000 lines, and the refusal of a
// request without it. Beside each rate it gives the CPU time the serving
// processes took for it, as requests per CPU-second, since a server that
// spreads over more cores may answer faster and still cost more. The local
// team server and a signed-in `kelvra-teams hub` run as real processes,
// nginx with one worker and with as many as the hub uses cores, from
// configurations of its own. Everything lives in a temporary folder; the
// user's state and home are never used, and every process started here is
// ended here, also when a step fails.
#include "bench_util.h"
#include "json.h"
#include "jsonlines.h"
#include "net.h"
#include "settings.h"
#include "statedir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchutil;
using crew::Json;

// wrk's load: two threads with 16 kept-alive connections each.
constexpr const char* kThreads = "2";
constexpr const char* kConnections = "32";
constexpr int kWarmSeconds = 1;
constexpr int kSeconds = 5;
constexpr int kRounds = 3;
// The aims for `/status` with the token.
constexpr double kAimShare = 0.7;
constexpr double kAimP99 = 0.002;

// The program's full path from PATH (and the sbin folders, where nginx
// lives), or nothing.
std::optional<std::string> findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A port free on loopback now, for nginx.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failed("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw Failed("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Failed("cannot write " + path);
}

// --- HTTP ----------------------------------------------------------------------

std::string base;

Json control(const std::string& method, const std::string& path, const Json& body) {
  return benchutil::control(base, method, path, body);
}

// --- CPU time ----------------------------------------------------------------

// Seconds of CPU the processes have used so far, every thread's (those that
// ended included): utime and stime from /proc/<pid>/stat.
double cpuSeconds(const std::vector<pid_t>& pids) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : pids) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces; the fields count from after it.
    auto close = stat.rfind(')');
    if (close == std::string::npos) throw Failed("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < stat.size()) {
      auto end = stat.find(' ', at);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(at, end - at));
      at = end + 1;
    }
    // state is field 3 of the file, utime 14 and stime 15.
    if (fields.size() < 13) throw Failed("short /proc/" + std::to_string(pid) + "/stat");
    total += static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / tick;
  }
  return total;
}

// --- wrk ---------------------------------------------------------------------

struct Load {
  double rate = 0;  // requests per second
  double p50 = 0;   // seconds
  double p99 = 0;
  double cores = 0;    // CPU-seconds of the serving processes per second
  long other = 0;      // replies other than 2xx and 3xx
  std::string errors;  // wrk's socket error line, when there is one

  double perCpuSecond() const { return cores > 0 ? rate / cores : 0; }
};

double seconds(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "us") return v / 1e6;
  if (unit == "ms") return v / 1e3;
  if (unit == "m") return v * 60;
  return v;
}

Load parseWrk(const std::string& out) {
  Load l;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    throw Failed("no rate in wrk's output:\n" + out);
  }
  l.rate = std::stod(m[1]);
  if (!std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    throw Failed("no median in wrk's output:\n" + out);
  }
  l.p50 = seconds(m[1], m[2]);
  if (!std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) {
    throw Failed("no 99th percentile in wrk's output:\n" + out);
  }
  l.p99 = seconds(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) l.other = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)"))) l.errors = m[0];
  return l;
}

std::string wrkPath;

// A short run first, so that connections, threads and caches are warm; the
// second run is the one reported, with the CPU time the serving processes
// took during it.
Load load(const std::string& url, const std::vector<std::string>& headers, const std::vector<pid_t>& serving) {
  auto argv = [&](int secs) {
    std::vector<std::string> a = {wrkPath,    "-t", kThreads, "-c", kConnections, "-d", std::to_string(secs) + "s",
                                  "--latency"};
    for (const auto& h : headers) {
      a.push_back("-H");
      a.push_back(h);
    }
    a.push_back(url);
    return a;
  };
  capture(argv(kWarmSeconds), kWarmSeconds + 30);
  double cpuBefore = cpuSeconds(serving);
  auto started = Clock::now();
  std::string out = capture(argv(kSeconds), kSeconds + 30);
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = cpuSeconds(serving) - cpuBefore;
  Load l = parseWrk(out);
  l.cores = wall > 0 ? cpu / wall : 0;
  return l;
}

// The load average over 1, 5 and 15 minutes.
std::string loadText() {
  double avg[3] = {0, 0, 0};
  if (::getloadavg(avg, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return buf;
}

// --- the run -----------------------------------------------------------------

// n notices in pending.jsonl, written as the hub writes them; its count in
// /status must follow at once.
void fillPending(int n, const std::string& statusUrl, const crew::Headers& auth) {
  std::vector<Json> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.push_back(Json{{"id", "ev-" + std::to_string(i)},
                         {"team", "core"},
                         {"thread", "t-" + std::to_string(i % 97)},
                         {"from", "ana"},
                         {"summary", "A notice waiting for a chat, number " + std::to_string(i)},
                         {"at", crew::now()}});
  }
  bool written = false;
  crew::locked("pending", [&] { written = crew::rewriteLines(crew::path("pending.jsonl"), lines, 0600); });
  if (!written) throw Failed("cannot write pending.jsonl");
  auto r = call("GET", statusUrl, auth);
  auto reply = crew::parseJSON(r.body);
  if (!r.ok() || r.status != 200 || !reply)
    throw Failed("GET /status failed: " + (r.ok() ? r.body : r.error.message()));
  const Json& pending = crew::member(*reply, "pending");
  if (!pending.is_number_integer() || pending.get<long>() != n) {
    throw Failed("/status says " + crew::toJSON(pending) + " pending, not " + std::to_string(n));
  }
}

std::string rate(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  std::string s = buf;
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<std::size_t>(at), ",");
  return s;
}

std::string ms(double secs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", secs * 1000);
  return buf;
}

std::string share(double part, double whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f%%", whole > 0 ? 100 * part / whole : 0);
  return buf;
}

struct NginxAt {
  std::vector<pid_t> pids;
  std::string url;
};

// nginx serving the folder's html on a port of its own: `workers` single
// processes (no master, so that each ends with this program whatever
// happens) sharing the port through SO_REUSEPORT, which is how nginx's own
// workers spread connections when told to. No access log; connections kept
// alive as long as the hub keeps them.
NginxAt startNginx(const std::string& program, const std::string& ngx, int workers, std::size_t size) {
  NginxAt at;
  int port = freePort();
  at.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  for (int w = 0; w < workers; ++w) {
    std::string dir = ngx + "/" + std::to_string(port) + "-" + std::to_string(w);
    std::filesystem::create_directories(dir + "/logs");
    writeText(dir + "/nginx.conf",
              "worker_processes 1;\n"
              "master_process off;\n"
              "daemon off;\n"
              "pid " +
                  dir +
                  "/nginx.pid;\n"
                  "error_log " +
                  dir +
                  "/logs/error.log;\n"
                  "events { worker_connections 1024; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  keepalive_requests 100000;\n"
                  "  client_body_temp_path " +
                  dir +
                  "/body;\n"
                  "  proxy_temp_path " +
                  dir +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  dir +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  dir +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  dir +
                  "/scgi;\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(port) + (workers > 1 ? " reuseport" : "") + "; root " + ngx +
                  "/html; location / { } }\n"
                  "}\n");
    int err = ::open((dir + "/logs/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid =
        start({program, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/logs/error.log"}, baseEnv(), err, err);
    ::close(err);
    at.pids.push_back(pid);
    // Each listens before the next starts, so that every one gets its share
    // (the port answers from the first one on).
    std::this_thread::sleep_for(std::chrono::milliseconds(w > 0 ? 200 : 0));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!answers(port)) {
      checkRunning(pid, "nginx (" + tail(readText(dir + "/logs/error.log"), 3) + ")");
      if (Clock::now() > deadline) throw Failed("nginx did not start listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto same = call("GET", at.url);
  if (!same.ok() || same.status != 200 || same.body.size() != size) {
    throw Failed("nginx does not serve the file: " + (same.ok() ? std::to_string(same.status) : same.error.message()));
  }
  return at;
}

int bench() {
  auto wrk = findProgram("wrk");
  auto nginx = findProgram("nginx");
  if (!wrk || !nginx) {
    std::fprintf(stderr, "status_bench: %s%s%s not found; it compares the hub with nginx under wrk's load\n",
                 wrk ? "" : "wrk", !wrk && !nginx ? " and " : "", nginx ? "" : "nginx");
    return 1;
  }
  wrkPath = *wrk;
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();

  // The team server, on a port of its own choosing, and this folder signed
  // in to it.
  pid_t server = startTeamServer(TEAM_SERVER_BIN, base);
  writeSignedIn(control("POST", "/_control/tokens", Json{{"expires_in", 3600}}), base);

  HubAt hubAt = startHub(KELVRA_TEAMS_BIN, base);
  pid_t hub = hubAt.pid;
  int port = hubAt.port;
  std::string token = hubAt.token;
  auto check = [&] {
    checkRunning(hub, "the hub");
    checkRunning(server, "the team server");
  };
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string statusUrl = "http://127.0.0.1:" + std::to_string(port) + "/status";
  crew::Headers auth = {{"Authorization", "Bearer " + token}};
  std::string reply;
  while (true) {
    check();
    auto r = call("GET", statusUrl, auth);
    auto v = r.ok() ? crew::parseJSON(r.body) : std::nullopt;
    if (v && crew::member(*v, "connected") == Json(true)) {
      reply = r.body;
      break;
    }
    if (Clock::now() > deadline) throw Failed("the hub never connected to the team server");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string ngx = tmpDir + "/nginx";
  std::filesystem::create_directories(ngx + "/html");
  writeText(ngx + "/html/status", std::string(reply.size(), 'x'));
  // nginx with one worker, and later with as many as the hub uses cores.
  NginxAt one = startNginx(*nginx, ngx, 1, reply.size());

  // The machine as found, before this program's own load.
  std::string found = machine();
  std::fprintf(stderr, "measuring: %s\n", found.c_str());
  std::printf("load at the start: %s\n", loadText().c_str());
  // Rounds over every target in turn, so that a change in the machine's
  // other load falls on all of them alike; each figure is the median of its
  // rounds.
  std::string bearer = "Authorization: Bearer " + token;
  struct Target {
    std::string name;
    std::string url;
    std::vector<std::string> headers;
    int pending = -1;  // lines in pending.jsonl first, -1 for no change
    std::vector<pid_t> serving;
    bool hub = true;
    bool aimed = false;  // held to the aims
    std::vector<Load> runs;
    bool answered = false;  // every reply must be 200, though not held to the aims
  };
  std::vector<Target> targets;
  std::string sizeText = std::to_string(reply.size()) + "-byte file";
  targets.push_back({"nginx, 1 worker, " + sizeText, one.url, {}, -1, one.pids, false, false, {}});
  for (int n : {3, 1000, 10000}) {
    targets.push_back(
        {"hub GET /status, pending.jsonl of " + rate(n) + " lines", statusUrl, {bearer}, n, {hub}, true, true, {}});
  }
  targets.push_back({"hub GET /status without the token (401)", statusUrl, {}, -1, {hub}, true, false, {}});
  // A hook connects anew for each request: the same requests, each on a
  // connection of its own (wrk connects again after every reply that says
  // Connection: close), against nginx doing the same.
  targets.push_back(
      {"nginx, 1 worker, new connection each", one.url, {"Connection: close"}, -1, one.pids, false, false, {}});
  targets.push_back({"hub GET /status, 3 lines, new connection each",
                     statusUrl,
                     {bearer, "Connection: close"},
                     3,
                     {hub},
                     true,
                     false,
                     {},
                     true});
  // The hub's cores: its CPU-seconds per second over the first /status run,
  // rounded up (past a twentieth of a core, so that 1.01 is one); nginx gets as many workers after that run (each its
  // own single process on the same port, the kernel spreading connections).
  int workers = 0;
  NginxAt many;
  for (int round = 1; round <= kRounds; ++round) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto& t = targets[i];
      if (t.pending >= 0) fillPending(t.pending, statusUrl, auth);
      t.runs.push_back(load(t.url, t.headers, t.serving));
      if (t.hub) {
        check();
      } else {
        for (pid_t p : t.serving) checkRunning(p, "nginx");
      }
      bool refusal = t.hub && !t.aimed && !t.answered;
      if (t.hub && !refusal && t.runs.back().other) {
        throw Failed(t.name + ": " + std::to_string(t.runs.back().other) + " replies were not 200");
      }
      std::fprintf(stderr, "  round %d: %s: %s req/s, p99 %s, %.2f cores\n", round, t.name.c_str(),
                   rate(t.runs.back().rate).c_str(), ms(t.runs.back().p99).c_str(), t.runs.back().cores);
      if (t.aimed && workers == 0) {
        long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        workers = std::clamp(static_cast<int>(std::ceil(t.runs.back().cores - 0.05)), 1,
                             static_cast<int>(std::max(1L, cpus)));
        if (workers > 1) {
          many = startNginx(*nginx, ngx, workers, reply.size());
          targets.insert(targets.begin() + 1, {"nginx, " + std::to_string(workers) + " workers, " + sizeText,
                                               many.url,
                                               {},
                                               -1,
                                               many.pids,
                                               false,
                                               false,
                                               {}});
          ++i;  // measured from the next round on
        }
      }
    }
  }
  struct Row {
    std::string name;
    Load load;
    bool hub;
    bool aimed;
  };
  std::vector<Row> rows;
  for (const auto& t : targets) {
    Load m;
    std::vector<double> rates, p50s, p99s, cores, perCpu;
    for (const auto& r : t.runs) {
      rates.push_back(r.rate);
      p50s.push_back(r.p50);
      p99s.push_back(r.p99);
      cores.push_back(r.cores);
      if (!r.errors.empty()) m.errors = r.errors;
    }
    m.rate = median(rates);
    m.p50 = median(p50s);
    m.p99 = median(p99s);
    m.cores = median(cores);
    rows.push_back({t.name, m, t.hub, t.aimed});
  }

  // The yardstick is the nginx that does most per CPU-second.
  double refRate = rows.front().load.rate;
  double refCpu = 0;
  for (const auto& r : rows) {
    if (!r.hub) refCpu = std::max(refCpu, r.load.perCpuSecond());
  }
  std::printf("The hub's loopback server under wrk's load (-t%s -c%s, kept alive, %d s after a %d s warm-up)\n",
              kThreads, kConnections, kSeconds, kWarmSeconds);
  std::printf("against nginx serving a file as large as the /status reply, with 1 worker and with as\n");
  if (workers > 1) {
    std::printf("many as the hub used cores (%d, from round 2 on); medians of %d rounds over all targets\n", workers,
                kRounds);
  } else {
    std::printf("many as the hub used cores (it used 1: the same nginx); medians of %d rounds over all targets\n",
                kRounds);
  }
  std::printf("in turn. Cores: CPU-seconds of the serving processes (all threads, all workers)\n");
  std::printf("per second of the run. Of nginx: requests per CPU-second against nginx's best.\n");
  std::printf("Machine: %s\n\n", found.c_str());
  std::printf("| %-48s | %9s | %8s | %8s | %5s | %9s | %8s | %8s |\n", "target", "req/s", "p50", "p99", "cores",
              "req/CPU-s", "rate of", "CPU of");
  std::printf("| %-48s | %9s | %8s | %8s | %5s | %9s | %8s | %8s |\n", "", "", "", "", "", "", "nginx 1w", "nginx");
  std::printf("|%s|----------:|---------:|---------:|------:|----------:|---------:|---------:|\n",
              std::string(50, '-').c_str());
  bool met = true;
  for (const auto& r : rows) {
    char cores[16];
    std::snprintf(cores, sizeof cores, "%.2f", r.load.cores);
    std::printf("| %-48s | %9s | %8s | %8s | %5s | %9s | %8s | %8s |\n", r.name.c_str(), rate(r.load.rate).c_str(),
                ms(r.load.p50).c_str(), ms(r.load.p99).c_str(), cores, rate(r.load.perCpuSecond()).c_str(),
                share(r.load.rate, refRate).c_str(), share(r.load.perCpuSecond(), refCpu).c_str());
    if (r.aimed && (r.load.perCpuSecond() < kAimShare * refCpu || r.load.p99 >= kAimP99)) met = false;
  }
  for (const auto& r : rows) {
    if (!r.load.errors.empty()) std::printf("\n%s: %s\n", r.name.c_str(), r.load.errors.c_str());
  }
  std::printf(
      "\nAims for GET /status with the token, whatever pending.jsonl's size: at least %.0f%% of nginx's\n"
      "requests per CPU-second, p99 under %.0f ms: %s.\n",
      kAimShare * 100, kAimP99 * 1000, met ? "met" : "NOT met");
  std::printf(
      "The refusal closes its connection (no body of a request without the token is read), so wrk\n"
      "connects anew for each one of those, as it does for the rows with a new connection per request.\n");
  std::printf("load at the end: %s\n", loadText().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() { return runBench("status", bench, {"state/listener.log", "hub.out", "server.err"}); }
