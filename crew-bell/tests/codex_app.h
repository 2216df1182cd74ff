// The Codex desktop app's side of the launcher, for tests: the launcher runs
// as a process whose standard input the test writes and whose standard
// output and error it reads as they come.
#pragma once

#include "json.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crew::test {

class CodexApp {
 public:
  CodexApp(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  // Kills the launcher when it still runs.
  ~CodexApp();
  CodexApp(const CodexApp&) = delete;
  CodexApp& operator=(const CodexApp&) = delete;

  long pid() const { return pid_; }
  // Writes the bytes to the launcher's input; false once it takes no more.
  bool send(const std::string& bytes);
  bool sendJSON(const Json& message) { return send(toJSON(message) + "\n"); }
  void closeInput();
  // Stops reading the launcher's output and closes it.
  void closeOutput();
  // The next line of its output (with its newline), waiting at most the
  // seconds; nothing on time-out or at the end.
  std::optional<std::string> line(double seconds = 10);
  // The next line that decodes with the id's JSON text; earlier lines are
  // kept for line().
  std::optional<Json> answer(const std::string& id, double seconds = 10);
  // Everything it wrote so far that no line() or answer() took.
  std::string pending();
  std::string err();
  std::optional<int> wait(double seconds = 20);
  void signal(int sig);

 private:
  void readLoop(int fd, std::string& into, bool& ended);
  long pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::mutex mu_;
  std::condition_variable more_;
  std::string out_buf_, err_buf_;
  bool outEnded_ = false, errEnded_ = false;
  std::thread outReader_, errReader_;
  bool reaped_ = false;
};

}  // namespace crew::test
