// `GET /status` on a real hub while a crowd of clients holds connections to
// it without finishing a request: idle ones (connected, silent) and
// trickling ones (a request line, then one byte of a header a second). The
// hub cuts each of them off at its 10-s header deadline; the crowd connects
// again at once, so it stays the same size for the whole run, and each case
// lasts long enough to take in those cut-offs. The client polls at a steady
// pace, on a connection of its own for each request (as the hooks do) and on
// one kept alive (as the desktop app does); each case reports the latency's
// median, 99th percentile and maximum. The hub is not signed in (its
// `/status` answers the same); everything lives in a temporary folder of the
// benchmark's own.
#include "bench_util.h"
#include "statedir.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchutil;

// How long each case polls, and how often: a run spans the crowd's cut-offs.
constexpr double kCaseSeconds = 12;
constexpr double kPollEvery = 0.005;
// The aim for the 99th percentile with the crowd there.
constexpr double kAimP99 = 0.050;

int hubPort = 0;
std::string hubToken;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failed(std::string("socket failed: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw Failed(std::string("cannot connect to the hub: ") + std::strerror(errno));
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Clients that keep connections open without finishing a request, each
// connecting again as soon as the hub ends its connection.
class Crowd {
 public:
  Crowd(int idle, int trickling) {
    auto now = Clock::now();
    for (int i = 0; i < idle + trickling; ++i) {
      Member m;
      m.trickles = i >= idle;
      // The trickling ones' bytes are spread over each second.
      m.next = now + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(trickling ? double(i - idle) / trickling : 0));
      open(m);
      members_.push_back(m);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (auto& m : members_) ::close(m.fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  long reconnects() const { return reconnects_; }

 private:
  struct Member {
    int fd = -1;
    bool trickles = false;
    Clock::time_point next;
  };
  static void open(Member& m) {
    m.fd = connectTo(hubPort);
    if (m.trickles) sendAll(m.fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  void run() {
    std::vector<pollfd> p(members_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < members_.size(); ++i) p[i] = {members_[i].fd, POLLIN, 0};
      ::poll(p.data(), p.size(), 10);
      auto now = Clock::now();
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        if (p[i].revents) {
          // Cut off (a 408, or closed without a word): back at once.
          ::close(m.fd);
          try {
            open(m);
          } catch (const Failed&) {
            m.fd = -1;
          }
          ++reconnects_;
        } else if (m.trickles && m.next <= now) {
          sendAll(m.fd, "a");
          m.next += std::chrono::seconds(1);
        }
      }
    }
  }
  std::vector<Member> members_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

// One `GET /status`, on fd or on a connection of its own when fd is -1;
// throws unless it is answered 200.
void status(int& fd) {
  bool own = fd < 0;
  if (own) fd = connectTo(hubPort);
  std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + hubToken + "\r\n" +
                    (own ? "Connection: close\r\n" : "") + "\r\n";
  if (!sendAll(fd, req)) throw Failed("the hub took no request");
  std::string got;
  char buf[16384];
  std::size_t end = std::string::npos, want = 0;
  while (end == std::string::npos || got.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failed("the hub ended the connection before its reply");
    got.append(buf, static_cast<std::size_t>(n));
    if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
      auto at = got.find("Content-Length: ");
      want = end + 4 + (at < end ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0);
    }
  }
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) throw Failed("/status answered " + got.substr(0, got.find('\r')));
  if (own) {
    ::close(fd);
    fd = -1;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

struct Row {
  std::string name;
  double p50 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
  long reconnects = 0;
  bool aimed = false;
};
std::vector<Row> rows;

void pollStatus(benchmark::State& state, std::string name, int idle, int trickling, bool keepAlive) {
  Crowd crowd(idle, trickling);
  // The crowd's connections are all in before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> took;
  int fd = -1;
  auto pace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPollEvery));
  auto next = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += pace;
    auto t0 = Clock::now();
    try {
      if (!keepAlive) fd = -1;
      status(fd);
    } catch (const Failed& e) {
      state.SkipWithError(e.what());
      break;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    took.push_back(s);
  }
  if (fd >= 0) ::close(fd);
  Row r{std::move(name), percentile(took, 0.5), percentile(took, 0.99), percentile(took, 1),
        took.size(),     crowd.reconnects(),    idle + trickling > 0};
  state.counters["p50_ms"] = r.p50 * 1000;
  state.counters["p99_ms"] = r.p99 * 1000;
  state.counters["max_ms"] = r.max * 1000;
  state.counters["cut_off"] = static_cast<double>(r.reconnects);
  rows.push_back(r);
}

int bench(int argc, char** argv) {
  // Both ends of the crowd's connections count against an open-files limit:
  // the hub's (it raises its own) and this process's.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 8192) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  // Nothing listens on the discard port: the hub finds no team server and
  // says so in /status, which it serves the same.
  HubAt hub = startHub(KELVRA_TEAMS_BIN, "http://127.0.0.1:9");
  hubPort = hub.port;
  hubToken = hub.token;

  auto iterations = static_cast<benchmark::IterationCount>(kCaseSeconds / kPollEvery);
  struct Case {
    const char* crowd;
    int idle, trickling;
  } cases[] = {{"nothing else open", 0, 0},
               {"1,000 idle", 1000, 0},
               {"1,000 trickling", 0, 1000},
               {"1,000 idle + 1,000 trickling", 1000, 1000}};
  for (const auto& c : cases) {
    for (bool keepAlive : {false, true}) {
      std::string name = std::string("/status, ") + (keepAlive ? "kept alive" : "new connection each") + ", " + c.crowd;
      benchmark::RegisterBenchmark(name.c_str(), pollStatus, name, c.idle, c.trickling, keepAlive)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(iterations);
    }
  }
  std::string found = machine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  checkRunning(hub.pid, "the hub");

  std::printf("\nGET /status every %.0f ms for %.0f s per case while the crowd holds connections\n", kPollEvery * 1000,
              kCaseSeconds);
  std::printf("Machine: %s\n\n", found.c_str());
  std::printf("| %-60s | %8s | %8s | %8s | %8s |\n", "case", "p50", "p99", "max", "cut off");
  std::printf("|%s|---------:|---------:|---------:|---------:|\n", std::string(62, '-').c_str());
  bool met = true;
  for (const auto& row : rows) {
    std::printf("| %-60s | %5.2f ms | %5.2f ms | %6.2f ms | %8ld |\n", row.name.c_str(), row.p50 * 1000, row.p99 * 1000,
                row.max * 1000, row.reconnects);
    if (row.aimed && row.p99 >= kAimP99) met = false;
  }
  std::printf("\n\"cut off\": crowd connections the hub ended at their header deadline (each came back at once).\n");
  std::printf("Aim: p99 under %.0f ms with the crowd there: %s.\n", kAimP99 * 1000, met ? "met" : "NOT met");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runBench("crowd", [&] { return bench(argc, argv); }, {"state/listener.log", "hub.out"});
}
