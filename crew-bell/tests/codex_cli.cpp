#include "codex_cli.h"

#include "json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace crew::test {

namespace fs = std::filesystem;

namespace {

bool writeProcFile(const std::string& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // kernels without setgroups control
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Moves the process into new user and network namespaces (the same user id
// inside) and brings loopback up. Must run while the process has one thread.
std::string enterPrivateNetwork() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("could not enter new user and network namespaces: ") + std::strerror(errno);
  }
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return std::string("could not map the user in the new namespace: ") + std::strerror(errno);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("no socket in the new network namespace: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  std::string err = up ? "" : std::string("could not bring loopback up: ") + std::strerror(errno);
  ::close(s);
  return err;
}

}  // namespace

std::string& networkProblem() {
  static std::string problem;
  return problem;
}

std::string codexProgram() {
  fs::path scope = fs::path(CODEX_CLI_DIR) / "node_modules" / "@openai";
  std::error_code ec;
  for (const auto& pkg : fs::directory_iterator(scope, ec)) {
    if (pkg.path().filename().string().rfind("codex-", 0) != 0) continue;
    for (const auto& target : fs::directory_iterator(pkg.path() / "vendor", ec)) {
      fs::path program = target.path() / "bin" / "codex";
      if (::access(program.c_str(), X_OK) == 0) return program.string();
    }
  }
  return {};
}

std::string tomlString(const std::string& s) { return toJSON(Json(s)); }

const std::string kModelTurn =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp-1\"}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp-1\",\"output\":[]}}\n\n";

std::string codexConfig(const std::string& base) {
  return "model_provider = \"team-server\"\n"
         "model = \"scripted\"\n\n"
         "[analytics]\nenabled = false\n\n"
         "[features]\nplugins = false\napps = false\nremote_plugin = false\n\n"
         "[model_providers.team-server]\n"
         "name = \"local team server\"\n"
         "base_url = " +
         tomlString(base + "/v1") +
         "\n"
         "wire_api = \"responses\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n";
}

void CodexCliTest::SetUp() {
  if (!networkProblem().empty()) {
    GTEST_FAIL() << "this test runs Codex in a network namespace of its own, and " << networkProblem();
  }
  codex_ = codexProgram();
  if (codex_.empty()) GTEST_FAIL() << "the Codex CLI is not installed in " << CODEX_CLI_DIR << ": run scripts/setup.sh";
  TeamServerTest::SetUp();
  codexHome_ = dir_->path() + "/codex";
  work_ = dir_->path() + "/work";
  fs::create_directories(codexHome_);
  fs::create_directories(work_);
  writeText(codexHome_ + "/config.toml", codexConfig(base_));
}

void CodexCliTest::scriptModel(int firstDelayMs) {
  Json headers = {{"Content-Type", "text/event-stream"}};
  control("POST", "/_control/replies",
          Json::array({{{"method", "POST"},
                        {"path", "/v1/responses"},
                        {"body", kModelTurn},
                        {"headers", headers},
                        {"times", 1},
                        {"delay_ms", firstDelayMs}},
                       {{"method", "POST"}, {"path", "/v1/responses"}, {"body", kModelTurn}, {"headers", headers}}}));
}

}  // namespace crew::test

int main(int argc, char** argv) {
  // Before gtest or anything else starts a thread.
  crew::test::networkProblem() = crew::test::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
