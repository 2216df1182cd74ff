// Moves a 1 GiB file through a signed-in `kelvra-teams hub` to and from the
// local team server's file storage (on its own origin, on loopback), against
// curl moving the same file to and from the same storage, and reads the
// hub's peak memory (VmHWM) before and after. The team server and the hub
// run as real processes; everything lives in a temporary folder, and every
// process started here is ended here, also when a step fails.
#include "bench_util.h"
#include "json.h"
#include "loose.h"
#include "net.h"
#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchutil;
using crew::Json;

constexpr std::int64_t kSize = std::int64_t{1} << 30;
constexpr int kRounds = 3;

std::string base;
std::string accessToken;
HubAt hub;

Json api(const Json& body) {
  auto r = call("POST", base + "/api/david/v1/files",
                {{"Authorization", "Bearer " + accessToken}, {"Content-Type", "application/json"}}, crew::toJSON(body));
  if (!r.ok() || r.status != 200) throw Failed("POST /files: " + (r.ok() ? r.body : r.error.message()));
  return crew::parseJSON(r.body).value_or(Json());
}

Json hubCall(const std::string& method, const std::string& path, const Json& body = nullptr) {
  auto r = call(method, "http://127.0.0.1:" + std::to_string(hub.port) + path,
                {{"Authorization", "Bearer " + hub.token}, {"Content-Type", "application/json"}},
                body.is_null() ? std::nullopt : std::optional<std::string>(crew::toJSON(body)));
  if (!r.ok() || r.status / 100 != 2) {
    throw Failed(method + " " + path + ": " + (r.ok() ? std::to_string(r.status) + " " + r.body : r.error.message()));
  }
  return crew::parseJSON(r.body).value_or(Json());
}

// Runs a program to its end; throws unless it ends with status 0.
void runProgram(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = start(argv, baseEnv(), fd, -1);
  if (fd >= 0) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  forget(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failed(argv[0] + " failed");
}

long hwmKiB() {
  std::ifstream in("/proc/" + std::to_string(hub.pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits for the hub's transfer to end; throws unless it is done.
void awaitDone(const std::string& id) {
  for (;;) {
    checkRunning(hub.pid, "the hub");
    Json list = hubCall("GET", "/transfers");
    for (const auto& t : list["transfers"]) {
      if (t["id"] != id) continue;
      if (t["state"] == "done") return;
      if (t["state"] == "failed") throw Failed("transfer failed: " + crew::stringOrEmpty(t["error"]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The disk's own floor for a download that is flushed before it is named:
// bytes written from memory in 256 KiB pieces, with the hub's hint
// to start writing every 8 MiB, then fsync.
void writeFlushed(const std::string& path, const std::string& block) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Failed("cannot create " + path);
  constexpr std::int64_t kPiece = 256 << 10;
  constexpr std::int64_t kWriteBehind = 8 << 20;
  std::int64_t written = 0, queued = 0;
  while (written < kSize) {
    auto at = static_cast<std::size_t>(written % static_cast<std::int64_t>(block.size()));
    ssize_t n = ::write(fd, block.data() + at, static_cast<std::size_t>(kPiece));
    if (n <= 0) {
      ::close(fd);
      throw Failed("write failed");
    }
    written += n;
    if (written - queued >= kWriteBehind) {
      ::sync_file_range(fd, queued, written - queued, SYNC_FILE_RANGE_WRITE);
      queued = written;
    }
  }
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw Failed("fsync failed");
}

// Each step starts with nothing of an earlier one left to write back: a
// step that left a GiB in the page cache would otherwise slow whichever
// step's writes came next.
double timed(const std::function<void()>& step) {
  ::sync();
  auto t0 = Clock::now();
  step();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int bench() {
  std::filesystem::create_directories(tmpDir + "/home");
  crew::reloadSettings();
  crew::prepare();
  startTeamServer(TEAM_SERVER_BIN, base);
  Json minted = control(base, "POST", "/_control/tokens", Json{{"expires_in", 3600}});
  accessToken = minted["access_token"].get<std::string>();
  writeSignedIn(minted, base);
  hub = startHub(KELVRA_TEAMS_BIN, base);

  // The file: 1 GiB of a pattern no compression would shrink much.
  std::string file = tmpDir + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ULL;
    for (std::int64_t done = 0; done < kSize; done += static_cast<std::int64_t>(block.size())) {
      for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out) throw Failed("cannot write the test file");
  }
  runProgram({"/usr/bin/sha256sum", file}, tmpDir + "/sum");
  std::string sum = readText(tmpDir + "/sum").substr(0, 64);
  const std::string atStart = machine();
  std::fprintf(stderr, "measuring: %s\n", atStart.c_str());

  std::vector<double> hubUp, curlUp, hubDown, curlDown, curlSynced, diskFloor;
  long hwm0 = hwmKiB();
  long hwmAfterUp = hwm0;
  std::string fileId;
  for (int round = 0; round < kRounds; ++round) {
    hubUp.push_back(timed([&] {
      Json r = hubCall("POST", "/files/upload", Json{{"team", "team-local"}, {"paths", {file}}});
      std::string id = r["transfers"].at(0).get<std::string>();
      awaitDone(id);
      Json list = hubCall("GET", "/transfers");
      for (const auto& t : list["transfers"]) {
        if (t["id"] == id) fileId = crew::stringOrEmpty(t["file"]);
      }
    }));
    hwmAfterUp = hwmKiB();
    std::fprintf(stderr, "  hub upload %.2f s\n", hubUp.back());
    curlUp.push_back(timed([&] {
      Json made = api(
          Json{{"action", "upload"}, {"team", "team-local"}, {"name", "big.bin"}, {"size", kSize}, {"sha256", sum}});
      runProgram({"/usr/bin/curl", "-sf", "-T", file, "-H", "Content-Type: application/octet-stream",
                  made["upload_url"].get<std::string>()});
    }));
    std::fprintf(stderr, "  curl upload %.2f s\n", curlUp.back());
  }
  long hwmAfterDown = hwmAfterUp;
  // One untimed download into a file first: after the uploads' gigabytes
  // the first GiB written on this disk took two to three times as long as
  // the next, whoever wrote it (curl as well as the hub), and the stored
  // file is then in memory for every timed download alike.
  {
    Json got = api(Json{{"action", "download"}, {"file", fileId}});
    ::sync();
    runProgram({"/usr/bin/curl", "-sf", "-o", tmpDir + "/warm.bin", got["url"].get<std::string>()});
    ::sync();
    std::filesystem::remove(tmpDir + "/warm.bin");
  }
  for (int round = 0; round < kRounds; ++round) {
    hubDown.push_back(timed([&] {
      Json r = hubCall("POST", "/files/download", Json{{"team", "team-local"}, {"file", fileId}, {"name", "x"}});
      awaitDone(r["transfer"].get<std::string>());
    }));
    hwmAfterDown = hwmKiB();
    // The hub saves into the home folder's Downloads.
    std::filesystem::remove_all(tmpDir + "/home/Downloads");
    std::fprintf(stderr, "  hub download %.2f s\n", hubDown.back());
    curlDown.push_back(timed([&] {
      Json got = api(Json{{"action", "download"}, {"file", fileId}});
      runProgram({"/usr/bin/curl", "-sf", "-o", tmpDir + "/curl.bin", got["url"].get<std::string>()});
    }));
    std::filesystem::remove(tmpDir + "/curl.bin");
    std::fprintf(stderr, "  curl download %.2f s\n", curlDown.back());
    // The hub flushes the file to disk before naming it; curl followed by
    // the same flush is the like-for-like reference.
    curlSynced.push_back(timed([&] {
      Json got = api(Json{{"action", "download"}, {"file", fileId}});
      runProgram({"/usr/bin/curl", "-sf", "-o", tmpDir + "/curl.bin", got["url"].get<std::string>()});
      runProgram({"/usr/bin/sync", tmpDir + "/curl.bin"});
    }));
    std::filesystem::remove(tmpDir + "/curl.bin");
    std::fprintf(stderr, "  curl download, flushed %.2f s\n", curlSynced.back());
    // 64 MiB of the file's own kind of bytes, so that no layer below can
    // write the floor's data more cheaply than the file's.
    std::string block(std::size_t{64} << 20, '\0');
    std::uint64_t y = std::uint64_t{0x9e3779b97f4a7c15} ^ static_cast<std::uint64_t>(round);
    for (char& c : block) {
      y ^= y << 13;
      y ^= y >> 7;
      y ^= y << 17;
      c = static_cast<char>(y);
    }
    diskFloor.push_back(timed([&] { writeFlushed(tmpDir + "/floor.bin", block); }));
    std::filesystem::remove(tmpDir + "/floor.bin");
    std::fprintf(stderr, "  1 GiB from memory, flushed %.2f s\n", diskFloor.back());
  }

  auto row = [](const char* what, const std::vector<double>& hubTimes, const std::vector<double>& curlTimes) {
    double h = median(hubTimes), c = median(curlTimes);
    std::printf("| %s | %.2f s | %.2f s | %.2f |\n", what, h, c, c > 0 ? h / c : 0);
  };
  std::printf("1 GiB to and from the local team server's storage on loopback, median of %d rounds\n", kRounds);
  std::printf("Machine at the start: %s\nMachine at the end:   %s\n\n", atStart.c_str(), machine().c_str());
  std::printf("| transfer | through the hub | curl | ratio (aim at most 1.5) |\n|---|---|---|---|\n");
  row("upload (hashed first, then PUT)", hubUp, curlUp);
  row("download (into the downloads folder)", hubDown, curlDown);
  row("download, curl's file flushed to disk too (`sync FILE`)", hubDown, curlSynced);
  row("download, against 1 GiB written from memory and flushed (the disk's floor)", hubDown, diskFloor);
  std::printf(
      "\nHub peak memory (VmHWM): %.1f MiB before, %.1f MiB after the uploads, %.1f MiB after the downloads"
      " (aim: growth under 16 MiB)\n",
      static_cast<double>(hwm0) / 1024, static_cast<double>(hwmAfterUp) / 1024,
      static_cast<double>(hwmAfterDown) / 1024);
  return 0;
}

}  // namespace

int main() { return runBench("transfer", bench, {"state/listener.log", "hub.out", "server.err"}); }
