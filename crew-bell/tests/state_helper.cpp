// A second process for the tests of locks and claims.
//   state-helper hold <lock> <ms> <file>   appends "in <pid>" and "out <pid>"
//                                          lines while holding the lock
//   state-helper claim <key>               prints 1 when it claimed the key
//   state-helper session-pid               prints the Claude process found above
//   state-helper record <count> <name>     adds count activity entries of about
//                                          1000 bytes each, fields w (the name)
//                                          and n (1 to count)
#include "jsonlines.h"
#include "platform.h"
#include "sessions.h"
#include "statedir.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "session-pid") {
    long pid = crew::sessionPid();
    std::printf("%ld\n", pid);
    std::fprintf(stderr, "comm=%s\n", crew::ps(pid, "comm=").c_str());
    return 0;
  }
  if (argc < 3) return 2;
  crew::prepare();
  if (cmd == "hold" && argc == 5) {
    int ms = std::stoi(argv[3]);
    std::string file = argv[4];
    bool ran = crew::locked(argv[2], [&] {
      std::ofstream(file, std::ios::app) << "in " << getpid() << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::ofstream(file, std::ios::app) << "out " << getpid() << "\n";
    });
    return ran ? 0 : 1;
  }
  if (cmd == "record" && argc == 4) {
    int count = std::stoi(argv[2]);
    std::string name = argv[3];
    for (int i = 1; i <= count; ++i) crew::record("ai", std::string(960, 'y'), {{"w", name}, {"n", i}});
    return 0;
  }
  if (cmd == "claim") {
    std::printf("%d\n", crew::claim(argv[2]) ? 1 : 0);
    return 0;
  }
  return 2;
}
