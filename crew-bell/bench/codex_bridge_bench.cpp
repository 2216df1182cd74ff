// What the Codex desktop bridge costs. The launcher (`ombrel-codex
// app-server`, with the app's path to Codex) runs the fake app-server in its
// echo mode behind the bridge, which passes every line through and runs its
// delivery loop; the same fake app-server started straight from here is the
// plain pipe it is compared with. Measured:
//   - 100,000 small lines, each sent and its echo awaited, alternating
//     between the two: the median round trip and what the bridge adds;
//   - 50 lines of 8 MiB, written and read back at once: the throughput of
//     each (median of three rounds);
//   - the launcher's CPU time while its delivery loop looks every 750 ms at
//     10,000 pending notes that belong to other chats, and the cost of one
//     look in this process.
// Everything lives in a temporary folder; every process started here is
// ended here, also when a step fails.
#include "bench_util.h"
#include "codex_delivery.h"
#include "json.h"
#include "jsonlines.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "statedir.h"
#include "work_answers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchutil;
using crew::Json;

constexpr int kSmallLines = 100000;
constexpr int kBigLines = 50;
constexpr std::size_t kBigBytes = 8 << 20;
constexpr int kBigRounds = 3;
constexpr int kNotes = 10000;
constexpr double kCpuWindow = 20;
// The aims.
constexpr double kAimAddedLatency = 0.0001;
constexpr double kAimThroughputShare = 0.5;
constexpr double kAimCpuShare = 0.02;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A process this program writes lines to and reads lines from.
struct Peer {
  std::string name;
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;

  void send(std::string_view bytes) const {
    if (crew::writeAll(in, bytes) != 0) throw Failed(name + " takes no more input");
  }
  // The next line, without its newline.
  std::string line() {
    std::size_t nl;
    char buf[65536];
    while ((nl = buffered.find('\n')) == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) throw Failed(name + " did not answer within 10 s");
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) {
        checkRunning(pid, name);
        throw Failed(name + " closed its output");
      }
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    std::string l = buffered.substr(0, nl);
    buffered.erase(0, nl + 1);
    return l;
  }
};

Peer startPeer(const std::string& name, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env) {
  int toIt[2], fromIt[2];
  if (::pipe2(toIt, O_CLOEXEC) != 0 || ::pipe2(fromIt, O_CLOEXEC) != 0) throw Failed("pipe failed");
  int err = ::open((tmpDir + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Peer p;
  p.name = name;
  p.pid = start(argv, env, fromIt[1], err, toIt[0]);
  ::close(toIt[0]);
  ::close(fromIt[1]);
  if (err >= 0) ::close(err);
  p.in = toIt[1];
  p.out = fromIt[0];
  return p;
}

// Sends the lines from a thread of its own while this one reads the echo;
// the time from the first byte sent to the last one back.
double pushThrough(Peer& p, const std::string& line, int count) {
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) p.send(line);
  });
  std::size_t want = line.size() * static_cast<std::size_t>(count), got = p.buffered.size();
  std::vector<char> buf(1 << 20);
  while (got < want) {
    ssize_t n = ::read(p.out, buf.data(), buf.size());
    if (n <= 0) {
      writer.join();
      throw Failed(p.name + " closed its output");
    }
    got += static_cast<std::size_t>(n);
  }
  double t = seconds(Clock::now() - t0);
  writer.join();
  p.buffered.clear();
  if (got != want) throw Failed(p.name + " sent more than it was given");
  return t;
}

// Process CPU time (user and system) in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) throw Failed("cannot read the launcher's CPU time");
  std::vector<std::string> fields;
  std::string f;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += c;
    }
  }
  // utime and stime are the 14th and 15th fields, the 12th and 13th after
  // the name.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", s * 1000);
  return buf;
}

// Notes for a Claude chat (this process) of team-a; a Codex chat of team-b
// may receive too, so the delivery loop must look at every note. With
// bound, each note's thread is bound to the Claude chat instead (and the
// Codex chat would take every unbound thread).
void prepareNotes(bool bound) {
  std::filesystem::remove(crew::path("pending.jsonl"));
  std::filesystem::remove(crew::path("work-answers.json"));
  double t = crew::now();
  crew::ActiveChat claude;
  claude.pid = static_cast<long>(::getpid());
  claude.sessionId = "claude-1";
  claude.cwd = tmpDir;
  claude.activated = claude.lastPrompt = t;
  claude.selected = bound ? 0 : 1000;
  if (!bound) claude.david["team-a"] = t;
  crew::writeActive(claude);
  crew::withWorkAnswers([&](crew::WorkAnswersFile& f) {
    f.codexSessions.insert_or_assign(
        "codex-1", crew::CodexSession::fromJson(
                       Json{{"active", t}, {"joined", t}, {"selected", bound ? 2000 : 1000}, {"team", "team-b"}}));
    if (bound) {
      for (int i = 0; i < kNotes; ++i) {
        f.threadSessions.insert_or_assign(
            "th-" + std::to_string(i),
            crew::ThreadRoute::fromJson(Json{{"provider", "claude"}, {"session", "claude-1"}, {"at", t}}));
      }
    }
    return true;
  });
  std::vector<Json> notes;
  std::string words(200, 'w');
  for (int i = 0; i < kNotes; ++i) {
    std::string id = "msg-" + std::to_string(i);
    notes.push_back(Json{{"id", id},
                         {"thread", "th-" + std::to_string(i)},
                         {"seq", "1"},
                         {"sender", "ann"},
                         {"team", "team-a"},
                         {"text", "Kelvra David: a message from ann: " + words},
                         {"line", "ann: " + words.substr(0, 60)},
                         {"reply_requested", "no"},
                         {"at", t},
                         {"full_notice", false}});
  }
  if (!crew::appendLines("pending.jsonl", "pending", notes)) throw Failed("cannot write pending.jsonl");
}

// Which parts run: all, or the one named on the command line.
std::string part;

bool runs(const char* name) { return part.empty() || part == name; }

int bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  std::filesystem::create_directories(tmpDir + "/bin");
  crew::reloadSettings();
  crew::prepare();
  std::string launcher = tmpDir + "/bin/ombrel-codex";
  std::filesystem::create_symlink(KELVRA_TEAMS_BIN, launcher);
  std::string script = tmpDir + "/echo.json";
  std::ofstream(script) << R"({"echo":true})";
  auto env = baseEnv();
  env["KELVRA_DAVID_LISTENER_HOME"] = stateDir();
  env["KELVRA_DAVID_NO_HUB"] = "1";
  env["FAKE_APP_SERVER_SCRIPT"] = script;
  auto launcherEnv = env;
  launcherEnv["OMBREL_CODEX_BINARY"] = FAKE_APP_SERVER_BIN;

  std::fprintf(stderr, "measuring: %s\n", machine().c_str());
  Peer direct = startPeer("direct", {FAKE_APP_SERVER_BIN, "app-server"}, env);
  Peer bridged = startPeer("bridged", {launcher, "app-server"}, launcherEnv);
  // The app's initialize and an answer to it (the echo of a line written
  // as one) start the bridge's delivery loop, as in the Codex app.
  bridged.send("{\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  bridged.line();
  bridged.send("{\"id\":1,\"result\":{}}\n");
  bridged.line();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(crew::path("codex-desktop.json"))) {
    if (Clock::now() > deadline) throw Failed("the bridge's delivery did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> plain, through;
  for (int i = 0; runs("latency") && i < kSmallLines; ++i) {
    std::string line = "{\"method\":\"ping\",\"params\":{\"n\":" + std::to_string(i) + "}}\n";
    for (Peer* p : {&direct, &bridged}) {
      auto t0 = Clock::now();
      p->send(line);
      if (p->line().size() + 1 != line.size()) throw Failed(p->name + " changed a line");
      (p == &direct ? plain : through).push_back(seconds(Clock::now() - t0));
    }
  }
  double added = plain.empty() ? 0 : median(through) - median(plain);
  auto p99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
  };

  std::string big = "{\"method\":\"big\",\"params\":{\"data\":\"";
  big += std::string(kBigBytes - big.size() - 4, 'x');
  big += "\"}}\n";
  std::vector<double> plainRate, throughRate;
  double mib = static_cast<double>(kBigBytes) * kBigLines / (1 << 20);
  for (int r = 0; runs("throughput") && r < kBigRounds; ++r) {
    plainRate.push_back(mib / pushThrough(direct, big, kBigLines));
    throughRate.push_back(mib / pushThrough(bridged, big, kBigLines));
  }
  double share = plainRate.empty() ? 1 : median(throughRate) / median(plainRate);

  struct CpuRow {
    const char* what;
    double share, first, later;
  };
  std::vector<CpuRow> cpu;
  for (bool bound : {false, true}) {
    if (!runs("cpu")) break;
    prepareNotes(bound);
    // One look in this process: the first reads the notes, the later ones
    // find the file unchanged.
    crew::MailScan scan;
    auto t0 = Clock::now();
    if (!crew::codexChatsWithMail(scan).empty()) throw Failed("the notes are not meant for the Codex chat");
    double first = seconds(Clock::now() - t0);
    std::vector<double> later;
    for (int i = 0; i < 20; ++i) {
      auto t1 = Clock::now();
      crew::codexChatsWithMail(scan);
      later.push_back(seconds(Clock::now() - t1));
    }
    // The launcher's loop meets the new notes at its next tick.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double c0 = cpuSeconds(bridged.pid);
    auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCpuWindow));
    double used = cpuSeconds(bridged.pid) - c0;
    double wall = seconds(Clock::now() - w0);
    checkRunning(bridged.pid, "the launcher");
    cpu.push_back({bound ? "10,000 notes on threads bound to a Claude chat (10,000 bindings)"
                         : "10,000 notes for a Claude chat of another team",
                   used / wall, first, median(later)});
  }
  // Nothing was for the Codex chat, so the bridge asked the app-server
  // nothing (its requests would have come back as echoes).
  pollfd pf{bridged.out, POLLIN, 0};
  if (!bridged.buffered.empty() || ::poll(&pf, 1, 0) > 0) throw Failed("the bridge sent requests of its own");
  checkRunning(direct.pid, "the direct app-server");

  std::printf("The Codex desktop bridge against a plain pipe, the fake app-server echoing\n");
  std::printf("Machine: %s\n\n", machine().c_str());
  if (!plain.empty()) {
    std::printf("| %d small lines, one at a time | median round trip | p99 |\n|---|---|---|\n", kSmallLines);
    std::printf("| plain pipe | %s | %s |\n", ms(median(plain)).c_str(), ms(p99(plain)).c_str());
    std::printf("| through the bridge | %s | %s |\n", ms(median(through)).c_str(), ms(p99(through)).c_str());
    std::printf("| added by the bridge (aim under 0.1 ms) | %s | |\n\n", ms(added).c_str());
  }
  if (!plainRate.empty()) {
    std::printf("| %d lines of 8 MiB | MiB/s (median of %d) |\n|---|---|\n", kBigLines, kBigRounds);
    std::printf("| plain pipe | %.0f |\n", median(plainRate));
    std::printf("| through the bridge | %.0f (%.0f%% of the plain pipe; aim at least 50%%) |\n\n", median(throughRate),
                share * 100);
  }
  if (!cpu.empty()) {
    std::printf(
        "| delivery loop, %.0f s | launcher CPU (aim under 2%%) | one look: first | later |\n|---|---|---|---|\n",
        kCpuWindow);
  }
  bool cpuMet = true;
  for (const auto& row : cpu) {
    std::printf("| %s | %.2f%% | %s | %s |\n", row.what, row.share * 100, ms(row.first).c_str(), ms(row.later).c_str());
    cpuMet = cpuMet && row.share < kAimCpuShare;
  }
  bool met = added < kAimAddedLatency && share >= kAimThroughputShare && cpuMet;
  std::printf("\n%s\n", met ? "All aims met." : "An aim was missed.");
  return 0;
}

}  // namespace

// With an argument (latency, throughput or cpu), only that part runs.
int main(int argc, char** argv) {
  if (argc > 1) part = argv[1];
  if (!part.empty() && !runs("latency") && !runs("throughput") && !runs("cpu")) {
    std::fprintf(stderr, "usage: codex_bridge_bench [latency|throughput|cpu]\n");
    return 2;
  }
  return runBench("codex-bridge", bench, {"state/listener.log", "bridged.err", "direct.err"});
}
