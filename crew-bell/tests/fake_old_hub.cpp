// An older hub for the replacement tests: holds leader.lock, publishes
// hub.json and answers GET /status with an older version (FAKE_HUB_VERSION,
// default 2.5.9). Started as "kelvra-teams-old hub" so that it looks like a
// hub process.
#include "net.h"
#include "platform.h"
#include "statedir.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>

int main() {
  crew::prepare();
  int fd = crew::openFile(crew::path("leader.lock"), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || crew::lockFile(fd, false) != 0) return 3;
  const char* v = std::getenv("FAKE_HUB_VERSION");
  std::string version = v ? v : "2.5.9";
  auto server = crew::net().server();
  int port = server->bindAnyPort("127.0.0.1");
  crew::writeJSON("hub.json", crew::Json{{"pid", static_cast<long>(getpid())},
                                         {"port", port},
                                         {"token", "old-token"},
                                         {"since", 1.0},
                                         {"version", version}});
  server->serve([version](const crew::ServerRequest&, crew::ServerResponse& res) {
    res.contentType = "application/json";
    res.body = "{\"version\":\"" + version + "\"}\n";
  });
  return 0;
}
