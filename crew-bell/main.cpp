#include "dispatch.h"
#include "platform.h"

#include <csignal>

int main(int argc, char** argv) {
  // A reader that went away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  crew::guardStandardStreams();
  return crew::runMain(std::vector<std::string>(argv, argv + argc));
}
