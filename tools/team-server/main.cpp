// team-server [--port N] [--host H] [--listen-path P] [--downloads FOLDER]
//             [--tls FOLDER]
// Prints "listening on <base URL>" once it listens, then serves until TERM or
// INT. With --tls it speaks https, with the test CA's certificate in FOLDER
// (made there first when it is not).
#include "team_server.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: team-server [--port N] [--host 127.0.0.1] [--listen-path /mcp] [--downloads FOLDER] "
               "[--tls FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  teamserver::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    std::string name = arg;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg == "--port" || arg == "--host" || arg == "--listen-path" || arg == "--downloads" || arg == "--tls") {
      if (i + 1 >= argc) return usage();
      value = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      return usage();
    }
    if (name == "--port") {
      int port = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) return usage();
      options.port = port;
    } else if (name == "--host") {
      options.host = value;
    } else if (name == "--listen-path") {
      if (!value.empty() && value.front() != '/') return usage();
      options.listenPath = value;
    } else if (name == "--downloads") {
      if (value.empty()) return usage();
      options.downloads = value;
    } else if (name == "--tls") {
      if (value.empty()) return usage();
      options.tls = value;
    } else {
      return usage();
    }
  }

  // TERM and INT are taken by one thread with sigwait, so that stopping
  // runs as ordinary code rather than in a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  teamserver::TeamServer server(options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "team-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.base().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.requestStop();
  // Requests in progress get a moment to finish. Connections that clients
  // merely keep open for reuse would hold the exit for httplib's whole
  // keep-alive timeout; the kernel closes them as well.
  if (!server.waitStopped(1.0)) std::_Exit(0);
  return 0;
}
