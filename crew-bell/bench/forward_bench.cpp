// Times `GET /thread/{id}` with a 1 MiB body through a signed-in
// `kelvra-teams hub` against the same request straight to the local team
// server, in the four ways the hub can answer it: a body it has not saved
// yet (hashed, compressed and written), an unchanged body (the same tag, no
// write), a 304 for a client that holds the tag, and the saved copy
// (`cached=1`, no team server call). The team server and the hub run as real
// processes on loopback; everything lives in a temporary folder, and every
// process started here is ended here, also when a step fails.
#include "bench_util.h"
#include "json.h"
#include "net.h"
#include "settings.h"
#include "statedir.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace benchutil;
using crew::Json;

constexpr int kRounds = 60;
constexpr std::size_t kBodyBytes = 1 << 20;
// The aims, added to the direct request's time.
constexpr double kAimUnchanged = 0.002;
constexpr double kAimFresh = 0.015;

std::string base;

// A thread reply of about 1 MiB whose text differs with the mark, so that
// each mark gives another tag.
std::string threadBody(int mark) {
  Json messages = Json::array();
  std::string filler(200, 'x');
  for (int seq = 1;; ++seq) {
    messages.push_back(Json{{"seq", seq},
                            {"from", "ann"},
                            {"kind", "note"},
                            {"summary", "Round " + std::to_string(mark) + " message " + std::to_string(seq)},
                            {"body", filler},
                            {"created", 1781600000 + seq}});
    if (static_cast<std::size_t>(seq) * 300 > kBodyBytes) break;
  }
  Json body = {{"thread",
                {{"id", "big"},
                 {"team", "t1"},
                 {"subject", "Big"},
                 {"status", "open"},
                 {"participants", Json::array({"ann", "local"})}}},
               {"messages", messages},
               {"receipts", Json::array()},
               {"seen_seq", 0}};
  std::string text = crew::toJSON(body);
  return text.substr(0, text.size() - 1) + ",\"pad\":\"" +
         std::string(kBodyBytes > text.size() + 9 ? kBodyBytes - text.size() - 9 : 0, 'p') + "\"}";
}

// The team server answers the thread with this body from now on.
void serve(const std::string& body) {
  control(base, "DELETE", "/_control/replies");
  control(base, "POST", "/_control/replies",
          Json{{"method", "GET"},
               {"path", "/api/david/v1/thread/big"},
               {"status", 200},
               {"body", body},
               {"headers", {{"Content-Type", "application/json"}}}});
}

double timed(const std::function<void()>& step) {
  auto t0 = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", s * 1000);
  return buf;
}

int bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  pid_t server = startTeamServer(TEAM_SERVER_BIN, base);
  Json minted = control(base, "POST", "/_control/tokens", Json{{"expires_in", 3600}});
  writeSignedIn(minted, base);
  HubAt hub = startHub(KELVRA_TEAMS_BIN, base);

  // One kept-alive connection to each, as the app keeps one to the hub.
  auto client = [](const std::string& url, const crew::Headers& headers) {
    crew::HttpRequest req;
    req.url = url;
    req.headers = headers;
    req.timeout = 60;
    return req;
  };
  crew::HttpRequest direct = client(base + "/api/david/v1/thread/big",
                                    {{"Authorization", "Bearer " + minted["access_token"].get<std::string>()}});
  crew::HttpRequest through = client("http://127.0.0.1:" + std::to_string(hub.port) + "/thread/big",
                                     {{"Authorization", "Bearer " + hub.token}});
  auto get = [](const crew::HttpRequest& req, int want) {
    crew::HttpResponse r = crew::net().send(req);
    if (!r.ok() || r.status != want) {
      throw Failed("GET " + req.url + ": " + (r.ok() ? "HTTP " + std::to_string(r.status) : r.error.message()));
    }
    return r;
  };

  std::vector<std::string> bodies = {threadBody(0), threadBody(1)};
  std::fprintf(stderr, "measuring: %s\n", machine().c_str());
  std::fprintf(stderr, "  reply body: %zu bytes\n", bodies[0].size());

  // A new body each round: the hub hashes, compresses and writes it.
  std::vector<double> directTimes, fresh, unchanged, notModified, saved;
  for (int i = 0; i < kRounds; ++i) {
    serve(bodies[static_cast<std::size_t>(i % 2)]);
    directTimes.push_back(timed([&] { get(direct, 200); }));
    fresh.push_back(timed([&] { get(through, 200); }));
  }
  // The same body every round.
  std::string tag = get(through, 200).header("ETag");
  for (int i = 0; i < kRounds; ++i) {
    directTimes.push_back(timed([&] { get(direct, 200); }));
    unchanged.push_back(timed([&] { get(through, 200); }));
  }
  crew::HttpRequest holding = through;
  holding.headers.emplace_back("If-None-Match", tag);
  crew::HttpRequest savedCopy = through;
  savedCopy.url += "?cached=1";
  for (int i = 0; i < kRounds; ++i) {
    notModified.push_back(timed([&] { get(holding, 304); }));
    saved.push_back(timed([&] { get(savedCopy, 200); }));
  }
  checkRunning(server, "the team server");
  checkRunning(hub.pid, "the hub");

  double d = median(directTimes);
  auto row = [&](const char* name, const std::vector<double>& v, const char* aim) {
    double m = median(v);
    std::printf("| %s | %s | %s | %s |\n", name, ms(m).c_str(), ms(m - d).c_str(), aim);
  };
  std::printf("GET /thread/{id}, %zu-byte body, medians of %d requests on one kept-alive connection\n",
              bodies[0].size(), kRounds);
  std::printf("Machine: %s\n\n", machine().c_str());
  std::printf("| request | median | added to the direct request | aim (added) |\n|---|---|---|---|\n");
  std::printf("| straight to the team server | %s | | |\n", ms(d).c_str());
  row("hub, new body (hash, gzip, write)", fresh, "15 ms");
  row("hub, unchanged body (same tag, no write)", unchanged, "2 ms");
  row("hub, 304 (client holds the tag)", notModified, "");
  row("hub, saved copy (cached=1, no server call)", saved, "");
  bool met = median(unchanged) - d <= kAimUnchanged && median(fresh) - d <= kAimFresh;
  std::printf("\n%s\n", met ? "Both aims met." : "An aim was missed.");
  return 0;
}

}  // namespace

int main() { return runBench("forward", bench, {"state/listener.log", "hub.out", "server.err"}); }
