// Times whole hook processes, the product's hot path: every prompt and every
// tool call of an AI chat starts one. Compared with a trivial C program that
// reads its input and prints "{}" (the floor), with the same program in C++
// beside it.
//
// Every process is timed as a host runs it: a long-lived process named like
// the chat's host starts `/bin/sh -c '<hook>'`, and the hook finds its chat by
// walking up the process tree, with the hub running (the hooks would start
// one otherwise). The cases that touch the network run signed in against a
// local team server, all in a temporary folder of its own. Set
// HOOK_BENCH_BASELINE to another build's kelvra-teams (with its
// libkelvra-net.so beside it) to time it too, in the same run.
//
// Every hook a host runs goes through the plug-in's launcher `bin/run`, so
// each case runs through a placed copy of the plug-in as well, the way the
// host's hook command names it: `"<plugin>/bin/run" <hook>`. Set
// HOOK_BENCH_BASELINE_RUN to another launcher script to time it beside.
//
// A user's team server speaks https. With --https the team server listens
// behind TLS with a test CA of its own, which the hub, the hooks and this
// process trust through SSL_CERT_FILE; all of it still on loopback.
#include "json.h"
#include "jsonlines.h"
#include "loose.h"
#include "net.h"
#include "notices.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using crew::Json;

// Runs of each case: a fixed number, since the untimed part of each run
// (preparing the state, the paired trivial run) would stretch a time limit.
constexpr int kRuns = 300;

std::string tmpDir;
std::string stateDir() { return tmpDir + "/state"; }
std::string base;  // the team server
bool https = false;
// Read by the signal handler.
volatile pid_t serverPid = -1;
volatile pid_t hubPid = -1;
// The chat's host: runs each timed process under a shell, as a host runs a
// hook.
volatile pid_t hostPid = -1;
int hostIn = -1, hostOut = -1;

pid_t spawn(const std::vector<std::string>& argv, const std::string& inputFile, int outFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inputFile.c_str(), O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // The wake hook hands its notices over on standard error.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string writeInput(const std::string& name, const std::string& json) {
  std::string p = tmpDir + "/" + name;
  FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(json.c_str(), f);
  std::fclose(f);
  return p;
}

// --- the team server and the hub ---------------------------------------------

crew::HttpResponse call(const std::string& method, const std::string& path, const Json& body = nullptr) {
  crew::HttpRequest req;
  req.method = method;
  req.url = base + path;
  if (!body.is_null()) {
    req.body = crew::toJSON(body);
    req.headers = {{"Content-Type", "application/json"}};
  }
  req.timeout = 20;
  req.reuse = false;
  return crew::net().send(req);
}

Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
  crew::HttpResponse r = call(method, path, body);
  if (!r.ok() || r.status / 100 != 2)
    throw std::runtime_error("team server " + path + ": " + r.error.message() + r.body);
  return crew::parseJSON(r.body).value_or(Json());
}

// Starts the team server and names it to every process started from here on.
void startTeamServer() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {TEAM_SERVER_BIN, "--port", "0"};
  if (https) {
    argv.insert(argv.end(), {"--tls", tmpDir + "/tls"});
    ::setenv("SSL_CERT_FILE", (tmpDir + "/tls/ca.pem").c_str(), 1);
  }
  serverPid = spawn(argv, "/dev/null", out[1]);
  ::close(out[1]);
  std::string first;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (first.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1) first += c;
  ::close(out[0]);
  if (first.rfind("listening on ", 0) != 0) throw std::runtime_error("the team server did not start");
  base = first.substr(13, first.size() - 14);
  ::setenv("KELVRA_DAVID_URL", base.c_str(), 1);
}

// The team has a published brief, as most do. The server answers the brief
// and the ack check the given time late, as a server that far away would.
void publishBrief(int lateMs) {
  call("DELETE", "/_control/replies", nullptr);
  control("POST", "/_control/replies",
          Json{{"method", "GET"},
               {"path", "/api/david/v1/brief"},
               {"status", 200},
               {"body", {{"brief", {{"team", "core"}, {"label", "Core"}, {"revision", 2}, {"document", "Ship it"}}}}},
               {"delay_ms", lateMs}});
  control("POST", "/_control/ack", Json{{"delay_ms", lateMs}});
}

// Signs in and publishes the brief: the calls start threads, so this comes
// after the host is forked.
void signIn() {
  Json t = control("POST", "/_control/tokens", Json{{"expires_in", 36000}});
  crew::writeJSON("auth.json", Json{{"client_id", t["client_id"]},
                                    {"access_token", t["access_token"]},
                                    {"refresh_token", t["refresh_token"]},
                                    {"expires_at", crew::now() + 36000},
                                    {"base", base}});
  publishBrief(0);
}

void startHub() {
  if (hubPid > 0) return;
  hubPid = spawn({KELVRA_TEAMS_BIN, "hub", "--keep"}, "/dev/null");
  for (int i = 0; i < 500; ++i) {
    auto rec = crew::readJSON("hub.json");
    if (rec && crew::integer(crew::member(*rec, "pid")).value_or(0) == hubPid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the hub did not start");
}

void endChildren() {
  for (volatile pid_t* p : {&hostPid, &hubPid, &serverPid}) {
    pid_t pid = *p;
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
    *p = -1;
  }
}

// Interrupted: the hub and the team server go too.
void onSignal(int sig) {
  for (pid_t p : {hostPid, hubPid, serverPid}) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// --- the chat's host ------------------------------------------------------------

// Forked before any thread starts. Named as the host is, so that a hook's
// walk up the process tree finds it; it lives as long as the benchmark and
// starts each process through a shell.
[[noreturn]] void hostLoop(int in, int out) {
  ::prctl(PR_SET_NAME, "claude");
  std::string pending;
  char buf[4096];
  while (true) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) std::_Exit(0);
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    auto tab = line.find('\t');
    double ms = -1;
    if (tab != std::string::npos) {
      auto t0 = std::chrono::steady_clock::now();
      pid_t pid = spawn({"/bin/sh", "-c", line.substr(tab + 1)}, line.substr(0, tab));
      int st;
      if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    if (::write(out, &ms, sizeof ms) != sizeof ms) std::_Exit(1);
  }
}

void startHost() {
  int toHost[2], fromHost[2];
  if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(toHost[1]);
    ::close(fromHost[0]);
    hostLoop(toHost[0], fromHost[1]);
  }
  ::close(toHost[0]);
  ::close(fromHost[1]);
  hostPid = pid;
  hostIn = toHost[1];
  hostOut = fromHost[0];
}

// --- what a hook finds waiting ------------------------------------------------

long chatPid() { return static_cast<long>(hostPid); }

Json notice(const std::string& id) {
  return Json{{"id", id},
              {"text", "Kelvra David: notice " + id},
              {"line", "line " + id},
              {"thread", "t1"},
              {"team", "core"},
              {"reply_requested", "no"}};
}

int serial = 0;

void pendingNotices() {
  for (int i = 0; i < 3; ++i) crew::appendLine("pending.jsonl", "pending", notice("p" + std::to_string(serial++)));
}

void mailNotices() {
  std::vector<crew::Notice> three;
  for (int i = 0; i < 3; ++i) three.push_back(crew::Notice::fromJson(notice("m" + std::to_string(serial++))));
  crew::post(chatPid(), three);
}

// --- the cases --------------------------------------------------------------------

const char* kPromptMention = R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"UserPromptSubmit",)"
                             R"("prompt":"ask ob which port the test server uses"})";

// Every run of a hook is paired with a run of the trivial program right
// before it, so that each ratio compares times taken under the same load:
// on a busy machine the load drifts more between cases than between two
// neighbouring runs.
struct Samples {
  std::vector<double> hook, trivial;  // milliseconds
};
std::vector<std::pair<std::string, Samples>> samples;

// A case's samples; the benchmark library runs a case several times while
// it finds the number of iterations, and every run counts.
Samples& samplesOf(const std::string& name) {
  for (auto& [n, s] : samples) {
    if (n == name) return s;
  }
  return samples.emplace_back(name, Samples{}).second;
}

// Has the host run the command under `/bin/sh -c`, its standard input from
// the file; the time from the shell's start to its end, as the host sees it.
double timedRun(const std::vector<std::string>& argv, const std::string& inputFile) {
  std::string command;
  for (const auto& a : argv) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += (command.empty() ? "" : " ") + quoted + "'";
  }
  std::string line = inputFile + '\t' + command + '\n';
  double ms = -1;
  if (crew::writeAll(hostIn, line) == 0 && ::read(hostOut, &ms, sizeof ms) == sizeof ms && ms >= 0) return ms;
  throw std::runtime_error("the host did not run " + command);
}

std::string trivialInput;

// Runs the hook once per iteration; before it (untimed by the benchmark)
// whatever prepares it, and the trivial program.
void measure(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv,
             const std::string& input, const std::function<void()>& before = {}) {
  Samples& s = samplesOf(name);
  for (auto _ : state) {
    state.PauseTiming();
    if (before) before();
    s.trivial.push_back(timedRun({TRIVIAL_BIN}, trivialInput));
    state.ResumeTiming();
    s.hook.push_back(timedRun(argv, input));
  }
}

void trivial(benchmark::State& state) {
  Samples& s = samplesOf("trivial C program (the floor)");
  for (auto _ : state) s.hook.push_back(timedRun({TRIVIAL_BIN}, trivialInput));
}

void trivialCxx(benchmark::State& state) {
  measure(state, "trivial C++ program (libstdc++)", {TRIVIAL_CXX_BIN}, trivialInput);
}

void toolHook(benchmark::State& state, std::string name, std::string program) {
  std::string in =
      writeInput("tool.json", R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"PostToolUse",)"
                              R"("tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"ok":true}})");
  measure(state, name, {program, "tool"}, in);
}

// Most of what Codex runs the hook for: a tool call that is not David's, in a
// chat that is off. The store of chats holds what other chats left there: a
// Codex chat that is on, and forty threads bound to chats.
void codexHookOtherTool(benchmark::State& state, std::string name, std::string program) {
  std::string in =
      writeInput("codex-tool.json", R"({"session_id":"019a2b3c-codex","cwd":"/tmp","hook_event_name":"PostToolUse",)"
                                    R"("tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"ok":true}})");
  double t = crew::now();
  Json threads = Json::object();
  for (int i = 0; i < 40; ++i) {
    threads["th-" + std::to_string(i)] = {
        {"provider", i % 2 ? "claude" : "codex"}, {"session", "chat-" + std::to_string(i % 3)}, {"at", t}};
  }
  crew::writeJSON("work-answers.json", Json{{"requests", Json::object()},
                                            {"answers", Json::object()},
                                            {"codex", Json::object()},
                                            {"codex_sessions", {{"chat-0", {{"active", t}, {"joined", t}}}}},
                                            {"thread_sessions", threads}});
  measure(state, name, {program, "codex-hook"}, in);
  std::filesystem::remove(crew::path("work-answers.json"));
}

void promptHook(benchmark::State& state, std::string name, std::string program) {
  std::string in = writeInput("prompt.json", R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"UserPromptSubmit",)"
                                             R"("prompt":"please fix the failing build and run the tests again"})");
  measure(state, name, {program, "prompt"}, in);
}

// Signed in unless a case says otherwise; a signed-in case checks that every
// run of its hook asked the team server.
bool signedIn = true;

std::size_t ackChecks() { return control("GET", "/_control/ack")["asked"].size(); }

void expectAckChecks(benchmark::State& state, std::size_t before, std::size_t runs) {
  const std::size_t asked = ackChecks() - before;
  if (signedIn ? asked < runs : asked != 0) {
    state.SkipWithError(
        ("the team server answered " + std::to_string(asked) + " ack checks in " + std::to_string(runs) + " runs")
            .c_str());
  }
}

// Asks the team server for the brief, checks the three notices there (the
// ack check) and asks for their team's brief.
void promptMentionCatchUp(benchmark::State& state, std::string name, std::string program) {
  std::string in = writeInput("mention.json", kPromptMention);
  timedRun({program, "prompt"}, in);  // the chat is on from here
  const std::size_t before = ackChecks();
  measure(state, name, {program, "prompt"}, in, pendingNotices);
  if (::access(crew::path("pending.jsonl").c_str(), F_OK) == 0) state.SkipWithError("the notices were not taken");
  expectAckChecks(state, before, static_cast<std::size_t>(state.iterations()));
}

// A user's prompts come minutes apart, and by then the server has closed the
// connection the hub kept (the local team server does after 5 idle
// seconds; the hub's report of delivered ids, 3 seconds after a hand-over,
// uses it once more): the hub connects again for the hook, with https a new
// TLS handshake. Few runs, as each waits for that.
void promptMentionAfterIdle(benchmark::State& state, std::string name, std::string program) {
  std::string in = writeInput("mention.json", kPromptMention);
  timedRun({program, "prompt"}, in);
  const std::size_t before = ackChecks();
  measure(state, name, {program, "prompt"}, in, [] {
    pendingNotices();
    std::this_thread::sleep_for(std::chrono::milliseconds(9000));
  });
  if (::access(crew::path("pending.jsonl").c_str(), F_OK) == 0) state.SkipWithError("the notices were not taken");
  expectAckChecks(state, before, static_cast<std::size_t>(state.iterations()));
}

// Checks the three notices with the team server, asks for their team's
// brief, hands them over.
void wakeWithMail(benchmark::State& state, std::string name, std::string program) {
  std::string in = writeInput("empty.json", "");
  const std::size_t before = ackChecks();
  measure(state, name, {program, "wake"}, in, mailNotices);
  if (::access(crew::path(crew::mailbox(chatPid())).c_str(), F_OK) == 0) {
    state.SkipWithError("the notices were not handed over");
  }
  expectAckChecks(state, before, static_cast<std::size_t>(state.iterations()));
}

// A wake already waiting when the notices arrive: from their post to the
// wake's end with them handed over. Nothing but the hand-over's own work
// (and the ack check) should show: the wake is told of new mail, it does
// not look for it now and then.
void wakeWaitingForMail(benchmark::State& state) {
  timedRun({KELVRA_TEAMS_BIN, "prompt"}, writeInput("mention.json", kPromptMention));  // the chat is on
  std::string in = writeInput("empty.json", "");
  std::string waiter = crew::path("waiters", std::to_string(chatPid()));
  Samples& s = samplesOf("wake waiting, mail arrives (post to hand-over)");
  // Started straight from here, naming its chat: what is timed begins with
  // the post, when the wake already waits.
  ::setenv("KELVRA_DAVID_SESSION", std::to_string(chatPid()).c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("KELVRA_DAVID_SESSION"); }
  } unset;
  for (auto _ : state) {
    pid_t wake = spawn({KELVRA_TEAMS_BIN, "wake"}, in);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (crew::readFile(waiter).value_or("") != std::to_string(wake)) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(wake, SIGKILL);
        ::waitpid(wake, nullptr, 0);
        state.SkipWithError("the wake never began to wait");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto t0 = std::chrono::steady_clock::now();
    mailNotices();
    int status = 0;
    ::waitpid(wake, &status, 0);
    s.hook.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) state.SkipWithError("the wake did not hand the notices over");
  }
}

// The same two without the team server (signed out): the hooks' own work.
struct SignedOut {
  SignedOut() {
    std::filesystem::rename(crew::path("auth.json"), crew::path("auth.json.off"));
    signedIn = false;
  }
  ~SignedOut() {
    std::filesystem::rename(crew::path("auth.json.off"), crew::path("auth.json"));
    signedIn = true;
  }
};

// The same two with the team server 20 ms away: each request the hook waits
// for costs a round trip.
constexpr int kFarMs = 20;
struct FarServer {
  FarServer() { publishBrief(kFarMs); }
  ~FarServer() { publishBrief(0); }
};

using Case = void (*)(benchmark::State&, std::string, std::string);

// A case run while a setting (signed out, the server far away) holds.
template <class Setting, Case run>
void under(benchmark::State& state, std::string name, std::string program) {
  Setting setting;
  run(state, std::move(name), std::move(program));
}

// Prints a line and reads nothing: the least a hook can do, so the launcher's
// own cost shows most here.
void version(benchmark::State& state, std::string name, std::string program) {
  measure(state, name, {program, "version"}, writeInput("empty.json", ""));
}

void statusWithHub(benchmark::State& state, std::string name, std::string program) {
  startHub();
  std::string in = writeInput("empty.json", "");
  measure(state, name, {program, "status"}, in);
}

// Hashes the session id, returns the chat's mailbox, tells the hub.
void endHook(benchmark::State& state, std::string name, std::string program) {
  startHub();
  std::string in = writeInput("end.json", R"({"session_id":"s1","hook_event_name":"SessionEnd"})");
  measure(state, name, {program, "end"}, in);
}

// The requests of the prompt case alone, from this process, each on a
// connection of its own: what that hook waits for on the team server.
void promptRoundTrips(benchmark::State& state) {
  auto auth = crew::readJSON("auth.json").value();
  crew::Headers h = {{"Authorization", "Bearer " + crew::stringOrEmpty(crew::member(auth, "access_token"))},
                     {"Accept", "application/json"}};
  auto send = [&](const std::string& method, const std::string& path, std::optional<std::string> body) {
    crew::HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = h;
    req.body = std::move(body);
    req.reuse = false;
    if (!crew::net().send(req).ok()) state.SkipWithError("request failed");
  };
  Samples& s = samplesOf("prompt's requests alone");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send("GET", "/api/david/v1/brief?", std::nullopt);
    send("POST", "/api/david/v1/ack", R"({"delivered":false,"ids":["a","b","c"]})");
    send("GET", "/api/david/v1/brief?team=core", std::nullopt);
    s.hook.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A copy of the plug-in in its own folder, as the app places it: its launcher
// (this source tree's, or the given script) and the `program` file naming the
// program that it runs. Answers the launcher's path.
std::string placePlugin(const std::string& folder, const std::string& launcher) {
  namespace fs = std::filesystem;
  const fs::path plugin = fs::path(tmpDir) / folder / "kelvra-david";
  fs::create_directories(plugin.parent_path());
  fs::copy(fs::path(PLUGIN_FOLDER) / "kelvra-david", plugin, fs::copy_options::recursive);
  const fs::path run = plugin / "bin" / "run";
  if (!launcher.empty()) fs::copy_file(launcher, run, fs::copy_options::overwrite_existing);
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  FILE* f = std::fopen((plugin / "program").c_str(), "w");
  if (!f) throw std::runtime_error("cannot write the plug-in's program file");
  std::fprintf(f, "%s\n", KELVRA_TEAMS_BIN);
  std::fclose(f);
  return run.string();
}

// The three load averages; the machine may be shared with other work.
std::string loadAverage() {
  const std::string text = crew::readFile("/proc/loadavg").value_or("? ? ? ");
  std::size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

const char* kViaRun = " via bin/run";
const char* kViaBaselineRun = " via baseline bin/run";

void printTable() {
  std::printf(
      "\nMedians; each run paired with a run of the trivial C program (the floor) just before it,\n"
      "each under `/bin/sh -c` started by the chat's host.\n\n");
  std::printf("| %-48s | %8s | %13s | %6s |\n", "case", "process", "C floor (pair)", "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(10, '-').c_str(),
              std::string(16, '-').c_str(), std::string(8, '-').c_str());
  for (const auto& [name, s] : samples) {
    double h = median(s.hook), t = median(s.trivial);
    if (t > 0) {
      std::printf("| %-48s | %5.2f ms | %11.2f ms | %5.2fx |\n", name.c_str(), h, t, h / t);
    } else {
      std::printf("| %-48s | %5.2f ms | %14s | %6s |\n", name.c_str(), h, "", "");
    }
  }
  std::printf(
      "\nThrough the launcher against the program started straight: the ratio of the medians, and the\n"
      "ratio of their ratios to the floor (which cancels drift of the load between the two cases).\n\n");
  std::printf("| %-48s | %8s | %12s | %6s | %8s |\n", "case", "direct", "via launcher", "ratio", "to floor");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(10, '-').c_str(),
              std::string(14, '-').c_str(), std::string(8, '-').c_str(), std::string(10, '-').c_str());
  for (const auto& [name, s] : samples) {
    for (const char* via : {kViaRun, kViaBaselineRun}) {
      const std::size_t at = name.rfind(via);
      if (at == std::string::npos || at + std::strlen(via) != name.size()) continue;
      const std::string direct = name.substr(0, at);
      const Samples* d = nullptr;
      for (const auto& [n, other] : samples)
        if (n == direct) d = &other;
      if (!d || d->hook.empty()) continue;
      double v = median(s.hook), h = median(d->hook), vt = median(s.trivial), ht = median(d->trivial);
      double floorRatio = vt > 0 && ht > 0 && h > 0 ? (v / vt) / (h / ht) : 0;
      std::printf("| %-48s | %5.2f ms | %9.2f ms | %5.2fx | %7.2fx |\n", name.c_str(), h, v, h > 0 ? v / h : 0,
                  floorRatio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  tmpDir = tmpl;
  std::filesystem::create_directories(tmpDir + "/home");
  // Only this folder is ever used, by this process and by every program it
  // starts.
  ::setenv("KELVRA_DAVID_LISTENER_HOME", stateDir().c_str(), 1);
  ::setenv("HOME", (tmpDir + "/home").c_str(), 1);
  ::setenv("KELVRA_DAVID_AUTO_SIGN_IN", "0", 1);
  // As a host runs them: the hooks find their chat themselves and start a
  // hub when none runs (this one starts its own first).
  ::unsetenv("KELVRA_DAVID_SESSION");
  ::unsetenv("KELVRA_DAVID_NO_HUB");
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--https") continue;
    https = true;
    std::copy(argv + i + 1, argv + argc + 1, argv + i);
    --argc;
    break;
  }
  std::printf("Load average at the start: %s\n", loadAverage().c_str());
  std::fflush(stdout);
  int status = 0;
  try {
    crew::prepare();
    // The host's environment is the one the hooks get: it must name the
    // team server (and trust its CA) before the host is forked.
    startTeamServer();
    startHost();
    signIn();
    trivialInput = writeInput("trivial.json", R"({"prompt":"fix the build"})");
    std::printf("Team server: %s\n", base.c_str());
    std::fflush(stdout);
    startHub();
    std::vector<std::pair<std::string, std::string>> programs = {{"", KELVRA_TEAMS_BIN},
                                                                 {kViaRun, placePlugin("plugin", "")}};
    if (const char* r = std::getenv("HOOK_BENCH_BASELINE_RUN"); r && *r)
      programs.emplace_back(kViaBaselineRun, placePlugin("baseline-plugin", r));
    if (const char* b = std::getenv("HOOK_BENCH_BASELINE"); b && *b) programs.emplace_back("/baseline", b);
    // Each case for each program (or those `takes` keeps), as many runs.
    auto each = [&](const std::string& name, Case fn, int runs = kRuns,
                    bool (*takes)(const std::string& suffix) = nullptr) {
      for (const auto& [suffix, program] : programs) {
        if (takes && !takes(suffix)) continue;
        benchmark::RegisterBenchmark((name + suffix).c_str(), fn, name + suffix, program)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(runs);
      }
    };
    benchmark::RegisterBenchmark("trivial", trivial)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
    benchmark::RegisterBenchmark("trivial C++", trivialCxx)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
    each("tool (not David's)", toolHook);
    each("codex-hook (tool not David's, chat off)", codexHookOtherTool);
    each("prompt (no mention)", promptHook);
    each("prompt (mention, 3 waiting)", promptMentionCatchUp);
    each("wake (3 in the mailbox)", wakeWithMail);
    each("prompt (mention, 3 waiting), server idle 9 s", promptMentionAfterIdle, 8,
         [](const std::string& suffix) { return suffix.empty() || suffix == kViaRun; });
    benchmark::RegisterBenchmark("wake waiting, mail arrives", wakeWaitingForMail)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(40);
    auto notThroughTheLauncher = [](const std::string& suffix) { return suffix != kViaRun; };
    each("prompt (mention, 3 waiting), server 20 ms away", under<FarServer, promptMentionCatchUp>, kRuns / 10,
         notThroughTheLauncher);
    each("wake (3 in the mailbox), server 20 ms away", under<FarServer, wakeWithMail>, kRuns / 10,
         notThroughTheLauncher);
    each("prompt (mention, 3 waiting), signed out", under<SignedOut, promptMentionCatchUp>);
    each("wake (3 in the mailbox), signed out", under<SignedOut, wakeWithMail>);
    each("version", version);
    each("status (hub up)", statusWithHub);
    each("end (hub up)", endHook);
    benchmark::RegisterBenchmark("prompt's requests alone", promptRoundTrips)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRuns);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTable();
    std::printf("\nLoad average at the end: %s\n", loadAverage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hook_startup_bench: %s\n", e.what());
    status = 1;
  }
  endChildren();
  std::error_code ec;
  std::filesystem::remove_all(tmpDir, ec);
  return status;
}
