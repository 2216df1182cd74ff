// Times what `kelvra-teams david` adds to a tool call: the reference MCP
// client calls a tool through the relay (over stdio) and straight to the
// local team server's MCP endpoint (over Streamable HTTP), 1,000 calls one
// after another and 1,000 with 32 in flight, in rounds that take turns. The
// reference MCP server answers the tool behind the team server. For scale,
// the exchange the relay makes for each call is also timed alone, sent from
// here. Every process runs on loopback from a temporary folder and is ended
// here, also when a step fails.
#include "bench_util.h"
#include "json.h"
#include "loose.h"
#include "settings.h"
#include "statedir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchutil;
using crew::Json;

constexpr int kRounds = 3;
constexpr int kCalls = 1000;
constexpr int kInFlight = 32;
// The aim, added to the direct call's median.
constexpr double kAimMedianMs = 2;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(at == 0 ? 0 : at - 1, v.size() - 1)];
}

// Milliseconds per call, one after another and with 32 in flight.
struct Times {
  std::vector<double> sequential, concurrent;
};

Times clientTimes(const Json& times, const char* way) {
  Times out;
  for (const auto& t : times[way]["sequential"]) out.sequential.push_back(crew::numberOr(t, 0));
  for (const auto& t : times[way]["concurrent"]) out.concurrent.push_back(crew::numberOr(t, 0));
  auto want = static_cast<std::size_t>(kRounds * kCalls);
  if (out.sequential.size() != want || out.concurrent.size() != want) {
    throw Failed(std::string("missing times for ") + way);
  }
  return out;
}

// The relay's exchange for each call without the relay: a POST of the call
// to the MCP endpoint on kept-alive connections, with the session and the
// token, as the relay sends it.
Times bareExchanges(const std::string& base, const std::string& token) {
  auto post = [&](const std::string& body, const std::string& session) {
    crew::HttpRequest req;
    req.method = "POST";
    req.url = base + "/mcp";
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
    req.body = body;
    req.timeout = 60;
    req.keepIdle = kInFlight;
    crew::HttpResponse r = crew::net().send(req);
    if (!r.ok() || r.status / 100 != 2) throw Failed("POST /mcp: " + (r.ok() ? r.body : r.error.message()));
    return r;
  };
  std::string session = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                             R"("protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bare",)"
                             R"("version":"1"}}})",
                             "")
                            .header("Mcp-Session-Id");
  post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);

  std::atomic<int> next{0};
  std::mutex mu;
  auto calls = [&](int total, std::vector<double>& into) {
    for (int i = next++; i < total; i = next++) {
      auto t0 = Clock::now();
      post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
               R"(,"method":"tools/call","params":{"name":"echo","arguments":{"i":)" + std::to_string(i) + "}}}",
           session);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard<std::mutex> g(mu);
      into.push_back(ms);
    }
  };
  auto inFlight = [&](int total, std::vector<double>& into) {
    next = 0;
    std::vector<std::thread> lanes;
    for (int l = 0; l < kInFlight; ++l) lanes.emplace_back([&] { calls(total, into); });
    for (auto& t : lanes) t.join();
  };
  Times out, warm;
  calls(200, warm.sequential);
  inFlight(200, warm.concurrent);
  for (int r = 0; r < kRounds; ++r) {
    next = 0;
    calls(kCalls, out.sequential);
    inFlight(kCalls, out.concurrent);
  }
  return out;
}

std::string pair(double a, double b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f ms", a, b);
  return buf;
}

int bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  std::string base;
  pid_t server = startTeamServer(TEAM_SERVER_BIN, base);
  Json minted = control(base, "POST", "/_control/tokens", Json{{"expires_in", 3600}});
  std::string token = minted["access_token"].get<std::string>();
  writeSignedIn(minted, base);
  if (std::string(NODE_BIN).empty()) throw Failed("node is missing: run scripts/setup.sh");
  std::string upstream;
  pid_t mcp = startListening({NODE_BIN, MCP_INTEROP_DIR "/upstream.mjs", "json"}, "upstream.err", upstream);
  control(base, "POST", "/_control/mcp", Json{{"upstream", upstream}});

  std::fprintf(stderr, "measuring: %s\n", machine().c_str());
  auto env = baseEnv();
  env["KELVRA_DAVID_URL"] = base;
  env["KELVRA_DAVID_LISTENER_HOME"] = stateDir();
  env["KELVRA_DAVID_NO_HUB"] = "1";
  std::string out = capture({NODE_BIN, MCP_INTEROP_DIR "/bench-client.mjs", KELVRA_TEAMS_BIN, base, token,
                             std::to_string(kRounds), std::to_string(kCalls)},
                            600, env);
  // The times are the last line; node may have said something before.
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  Json times = crew::parseJSON(last).value_or(Json());
  if (!times.is_object()) throw Failed("the client printed no times:\n" + tail(out, 15));
  Times direct = clientTimes(times, "direct");
  Times relay = clientTimes(times, "relay");
  Times bare = bareExchanges(base, token);
  checkRunning(server, "the team server");
  checkRunning(mcp, "the reference MCP server");

  std::printf("An `echo` tool call, %d rounds of %d calls per case, p50 / p99\n", kRounds, kCalls);
  std::printf("Machine: %s\n\n", machine().c_str());
  std::printf(
      "| calls | SDK client, Streamable HTTP to the team server | SDK client through `kelvra-teams david` | added | "
      "the relay's POST alone | added to it |\n|---|---|---|---|---|---|\n");
  bool met = true;
  for (bool seq : {true, false}) {
    const auto& d = seq ? direct.sequential : direct.concurrent;
    const auto& r = seq ? relay.sequential : relay.concurrent;
    const auto& b = seq ? bare.sequential : bare.concurrent;
    double d50 = percentile(d, 0.5), d99 = percentile(d, 0.99);
    double r50 = percentile(r, 0.5), r99 = percentile(r, 0.99);
    double b50 = percentile(b, 0.5), b99 = percentile(b, 0.99);
    std::printf("| %s | %s | %s | %s | %s | %s |\n", seq ? "one after another" : "32 in flight", pair(d50, d99).c_str(),
                pair(r50, r99).c_str(), pair(r50 - d50, r99 - d99).c_str(), pair(b50, b99).c_str(),
                pair(r50 - b50, r99 - b99).c_str());
    met = met && r50 - d50 <= kAimMedianMs;
  }
  std::printf("\n%s\n", met ? "The aim (at most 2 ms added at the median) is met." : "The aim was missed.");
  return 0;
}

}  // namespace

int main() { return runBench("relay", bench, {"state/listener.log", "server.err", "upstream.err"}); }
