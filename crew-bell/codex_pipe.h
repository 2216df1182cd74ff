// The Codex desktop bridge's pipe: the Codex app talks to its app-server one
// JSON message per line, and the bridge sits between the two. Every line
// passes unchanged in both directions; the bridge also sends requests of its
// own into the app-server and takes their answers out of the stream, so the
// app never sees them.
#pragma once

#include "json.h"
#include "result.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// The bridge's waits. The test time scale (KELVRA_DAVID_TEST_HUB_TIMINGS's
// "scale") shortens them all alike.
struct BridgeTimings {
  double tick = 0.75;       // between two looks for chats with mail
  double retry = 5;         // before a chat that was busy or silent is asked again
  double reservation = 30;  // notes taken for one attempt stay reserved this long
  double callLimit = 4;     // for the answer to one request of the bridge
};
BridgeTimings bridgeTimings();

// One app-server message, as much of it as the bridge reads.
struct CodexMessage {
  std::string id;                     // the id's JSON text as written; empty when none
  std::string method;                 // empty in answers
  std::optional<std::string> result;  // JSON text, when the member is there
  bool failed = false;                // an error object came
  std::int64_t code = 0;              // its code

  // Nothing for a line that is no JSON object, or whose method, error or
  // error code have the wrong type.
  static std::optional<CodexMessage> decode(std::string_view line);
  bool answer() const { return method.empty(); }
  // The id when it is a JSON text; empty otherwise.
  std::string idText() const;
};

// The arguments start an app-server on standard input and output.
bool codexStdioServer(const std::vector<std::string>& args);

// Reads the descriptor to its end and hands over each line with its newline
// (the last may lack it), whole whatever its length; stops at the first
// handler error and answers it. The end of input is no error.
Status relayCodexLines(int fd, const std::function<Status(std::string_view)>& handler);

// The bridge's side of the app-server's input: whole lines written one at a
// time, its own requests and the answers that come back for them.
class CodexPipe {
 public:
  // input: the app-server's standard input (the pipe closes it); pid names
  // the requests ("ombrel-<pid>-<n>").
  CodexPipe(int input, long pid, double callLimit);
  ~CodexPipe();
  CodexPipe(const CodexPipe&) = delete;
  CodexPipe& operator=(const CodexPipe&) = delete;

  const std::string& prefix() const { return prefix_; }
  // The next number of the counter that request ids and delivery tokens
  // share (1 first).
  std::uint64_t next();
  // Writes the line whole while no other line is being written.
  Status write(std::string_view line);
  // No more lines go to the app-server; its input is closed.
  void closeInput();

  struct Call {
    std::string id;
    std::optional<CodexMessage> answer;
    Status error;  // timeout, cancelled, or why the request could not be written
  };
  // Sends {id, method, params} and waits for the answer, at most the call
  // limit. With lateUntil (a wall time, seconds since 1970 on the process's
  // clock, as reservations end) an answer that comes after the limit but
  // before then is kept for lateAnswers() instead of dropped.
  Call call(const std::string& method, const Json& params, double lateUntil = 0);
  // Takes an answer from the app-server. True when it answers a request of
  // the pipe: the line must then not reach the app.
  bool take(const CodexMessage& message);
  // The answers kept after their call gave up, by request id; each is given
  // once.
  std::vector<std::pair<std::string, CodexMessage>> lateAnswers();
  // Request ids still waited for after their call gave up.
  std::size_t lateWaiting();

  // Ends the delivery: waiting calls give up at once, pauses end.
  void stop();
  bool stopped();
  // Waits the seconds, less when stopped or when a late answer comes.
  void pause(double seconds);

 private:
  struct Slot {
    std::optional<CodexMessage> answer;
    double lateUntil = 0;  // kept late until then (wall time); 0 while its call waits
  };
  void forgetExpired(double t);

  std::mutex writeMu_;
  int input_;
  std::string prefix_;
  double callLimit_;
  std::uint64_t counter_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Slot>> replies_;
  std::vector<std::pair<std::string, CodexMessage>> late_;
  bool stopped_ = false;
};

// Starts the executable with the arguments and the environment (entries
// "NAME=value"), standard error inherited. Without a bridge Codex takes this
// process's standard input and output. With one, both pass through the
// bridge's relays, and onInitialized runs once, on a thread of its own, after
// the app's first initialize got a successful answer; it must return once
// the pipe is stopped, which happens when Codex's output ends. A SIGINT or
// SIGTERM to this process kills Codex.
struct CodexRun {
  bool exited = false;  // Codex ended normally with a status
  int status = 0;
  Status error;  // it could not start, died of a signal, was stopped, or the relay failed
};
CodexRun runCodexProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, bool bridge,
                         const std::function<void(CodexPipe&)>& onInitialized);

}  // namespace crew
