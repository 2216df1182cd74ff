/*
 * Moves the calling process into new user and network namespaces with loopback up, and looks up an
 * installed Codex binary. The steps build on one another: the ids are read, the namespaces
 * entered, the ids mapped, and then loopback is raised through a socket of the new network
 * namespace. A step that fails ends the work with a text made from errno; an empty text means
 * success.
 */
#include "private_network.h"

#include <fcntl.h>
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

}  // namespace

std::string enterPrivateNetwork() {
  // Read before unshare: until the maps are written, the new user namespace shows the overflow ids
  // instead of these.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("could not enter new user and network namespaces: ") + std::strerror(errno);
  }
  // An unprivileged process may write gid_map only once setgroups is denied, so that write comes
  // first. Uid 1000 gives the map line "1000 1000 1": one id, the same inside and outside.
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
  // Built before close, which may overwrite errno.
  std::string err = up ? "" : std::string("could not bring loopback up: ") + std::strerror(errno);
  ::close(s);
  return err;
}

std::string& networkProblem() {
  static std::string problem;
  return problem;
}

std::string codexProgram(const std::string& codexCliDir) {
  fs::path scope = fs::path(codexCliDir) / "node_modules" / "@openai";
  std::error_code ec;
  // With ec a missing directory gives an end iterator instead of an exception, so the result stays
  // empty.
  for (const auto& pkg : fs::directory_iterator(scope, ec)) {
    if (pkg.path().filename().string().rfind("codex-", 0) != 0) continue;
    for (const auto& target : fs::directory_iterator(pkg.path() / "vendor", ec)) {
      fs::path program = target.path() / "bin" / "codex";
      if (::access(program.c_str(), X_OK) == 0) return program.string();
    }
  }
  return {};
}

}  // namespace crew::test
