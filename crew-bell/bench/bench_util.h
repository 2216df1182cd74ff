// What the benchmarks that start real processes share: starting children
// that die with the benchmark, ending them, and describing the machine.
#pragma once

#include "json.h"
#include "net.h"

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchutil {

using Clock = std::chrono::steady_clock;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The benchmark's own temporary folder, and the state folder in it.
extern std::string tmpDir;
std::string stateDir();

// The signal handler reads these, so they are plain lock-free values.
constexpr int kMaxChildren = 16;
extern std::atomic<pid_t> children[kMaxChildren];
extern volatile std::sig_atomic_t interrupted;

// PATH, and HOME in the temporary folder.
std::map<std::string, std::string> baseEnv();
// Starts a program with exactly this environment, its input from inFd and its
// output into outFd and errFd (each the null device when -1). The child dies
// with this program even when it is killed outright, so nothing is ever left
// running.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd = -1,
            int errFd = -1, int inFd = -1);
// No longer ends it with the others (it was reaped).
void forget(pid_t pid);
// Throws when the process has ended (it is reaped then).
void checkRunning(pid_t pid, const std::string& name);
// TERM first, so that each ends normally; KILL for whatever is still there
// after a few seconds.
void endChildren();
// For SIGINT and SIGTERM: the children go at once; the step in progress then
// fails on their absence and the usual path cleans up.
void onSignal(int);

std::string readText(const std::string& path);
// The last lines of a text.
std::string tail(const std::string& text, int lines);
double median(std::vector<double> v);
// Processors, kernel and load average, for the report.
std::string machine();

// Runs a program to its end with the environment and returns what it
// printed on both outputs; throws when it fails or takes longer than limit
// seconds.
std::string capture(const std::vector<std::string>& argv, double limit,
                    const std::map<std::string, std::string>& env = baseEnv());
// Starts a server that says "listening on <URL>" as its first line once it
// listens (its errors in errFile of the temporary folder); url is set to
// that URL. Throws when it does not within 10 s.
pid_t startListening(const std::vector<std::string>& argv, const std::string& errFile, std::string& url);
// Starts the local team server on a port of its own choosing (its errors in
// server.err of the temporary folder) and points this process's settings at
// it; base is set to its address.
pid_t startTeamServer(const std::string& program, std::string& base);
// Signs the state folder in without a browser, with tokens the team server
// minted (valid for an hour).
void writeSignedIn(const crew::Json& minted, const std::string& base);

// A request on a connection of its own, limited to two minutes.
crew::HttpResponse call(const std::string& method, const std::string& url, const crew::Headers& headers = {},
                        std::optional<std::string> body = std::nullopt);
// A request to the team server at base (its control API, say), with a JSON
// body unless it is null; throws unless it answers 2xx. The reply decoded.
crew::Json control(const std::string& base, const std::string& method, const std::string& path,
                   const crew::Json& body = nullptr);

// A `program hub --keep` on the state folder, pointed at the team server at
// base, its output in hub.out of the temporary folder.
struct HubAt {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};
// Starts it and waits until hub.json names it (throws after 20 s, or when
// it ends).
HubAt startHub(const std::string& program, const std::string& base);

// A benchmark's whole run: a temporary folder of its own (tmpDir) that this
// process and every program it starts use as home and state folder, stop
// signals that end the children, the tail of these logs (paths inside the
// folder) when it fails, and everything ended and removed at the end. The
// exit status.
int runBench(const char* name, const std::function<int()>& bench, const std::vector<std::string>& logs);

}  // namespace benchutil
