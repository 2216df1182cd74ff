// Shared helpers of the tests: a private state directory per test, and real
// processes of the program with their output.
#pragma once

#include "clock.h"
#include "json.h"
#include "net.h"
#include "statedir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace crew {
class Hub;
// Error codes by name in the messages of failed checks.
void PrintTo(ErrorCode code, std::ostream* os);
}  // namespace crew

namespace crew::test {

// Paths of the built programs, given by the build.
std::string programPath();                        // kelvra-teams
std::string helperPath(const std::string& name);  // a test helper beside it

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every test gets its own state directory and home folder; the real ones are
// never touched, and no hub is started unless the test asks for one. The
// test's own code uses the state directory put in place; the environment
// names it too, for the processes it starts.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string home() const { return dir_->path() + "/state"; }
  std::string userHome() const { return dir_->path() + "/home"; }
  std::string file(const std::string& name) const { return home() + "/" + name; }
  // The environment a child process of the program gets.
  std::map<std::string, std::string> childEnv() const;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<UseStateDirectory> state_;
  std::map<std::string, std::optional<std::string>> saved_;
  void setEnv(const std::string& name, const std::optional<std::string>& value);
};

// A test that runs hubs as real processes.
class HubTest : public StateTest {
 protected:
  void TearDown() override;
  std::unique_ptr<class Child> startHub(std::vector<std::string> words, std::map<std::string, std::string> extra = {});
  // hub.json once the process with this pid has written it.
  Json waitHubJson(long pid);
  // A request to the hub described by hub.json, with its token unless told
  // otherwise.
  struct Reply {
    int status = 0;
    std::string body;
    Json json;  // the body decoded, null when it is no JSON
    std::string error;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::optional<std::string> auth = std::nullopt);
  int port_ = 0;
  std::string token_;
};

// A test that talks to the local team server, started as a process of its
// own; KELVRA_DAVID_URL points at it, in this process and in children.
class TeamServerTest : public HubTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A control or plain request to the team server; the body decoded.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr);
  // Signs in without the browser: tokens minted by the server, in auth.json.
  void signInDirect(double expiresIn = 3600);
  void reply(const std::string& method, const std::string& path, int status, const Json& body, int times = -1,
             Json headers = Json::object());
  std::vector<Json> requests(const std::string& path = "");
  std::unique_ptr<class Child> server_;
  std::string base_;
  // Set before SetUp: the server speaks https, with a test CA of its own.
  bool tls_ = false;
};

// A wait status as Ran gives it: the exit status, or 128+signal.
int decodeStatus(int waitStatus);

struct Ran {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given environment (the whole
// environment: nothing is inherited) and standard input. onStart, when set,
// gets the process id as soon as it runs.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& input = "", double timeoutSeconds = 30, const std::function<void(long)>& onStart = {});

// A program started in a process group of its own, with pipes on its
// standard streams (its standard error on the output pipe unless wantErr);
// the caller closes the ends and reaps the process.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};
Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool wantErr);

// A program running in the background, killed at the end. With keepInput,
// its standard input stays open for input(); else it reads nothing.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool keepInput = false);
  ~Child();
  long pid() const { return pid_; }
  // Writes all bytes to its standard input; false once it takes no more.
  bool input(std::string_view bytes);
  void closeInput();
  // Waits for the end; the exit status, or nothing on time-out.
  std::optional<int> wait(double seconds);
  void signal(int sig);
  std::string out();  // what it printed so far

 private:
  long pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  std::string out_;
  bool reaped_ = false;
};

// A plain TCP connection to a loopback port, for requests that an HTTP
// client would not send: without a length, trickled, cut short.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  int fd() const { return fd_; }
  // Sends all bytes; false once the server takes no more.
  bool send(std::string_view bytes);
  struct Reply {
    int status = 0;  // 0: no reply came
    std::string head;
    std::string body;  // by Content-Length
  };
  // The next reply, waiting at most seconds for each part of it.
  Reply reply(double seconds = 30);
  // Whether the server ends the connection, with nothing more sent, within
  // seconds.
  bool closed(double seconds = 30);
  // Whether something arrived (or the connection ended) within seconds.
  bool readable(double seconds);

 private:
  bool more(double seconds);  // reads what there is into buf_; false at the end
  int fd_ = -1;
  std::string buf_;
  bool ended_ = false;
};

// Sends all bytes to a socket; false once the peer takes no more.
bool sendAll(int fd, std::string_view bytes);

// A listener on a loopback port of its own that serves every accepted
// connection on a thread of its own; the connection closes when the handler
// returns. An owner whose handler uses its members calls stop() first thing
// in its destructor, so no handler outlives them.
class LoopbackServer {
 public:
  // index counts the accepted connections from 0.
  using Handler = std::function<void(int fd, int index)>;
  explicit LoopbackServer(Handler handler, int family = AF_INET);
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string hostPort() const { return host_ + ":" + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return "http://" + hostPort() + path; }
  int connections() const { return accepted_; }
  // Set once stopping begins; handlers that wait look at it.
  const std::atomic<bool>& stopping() const { return stopping_; }
  // Stops accepting, calls wake (to rouse handlers that wait on something of
  // the owner's) and joins every handler.
  void stop(const std::function<void()>& wake = {});

 private:
  void acceptLoop();
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Threads of this process.
int threadCount();
// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long procStatusKiB(long pid, const std::string& field);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
bool exists(const std::string& path);
unsigned modeOf(const std::string& path);
// Waits until the condition holds, checking every 20 ms; false on time-out.
bool eventually(const std::function<bool()>& cond, double seconds = 10);
// Whether a process or thread waits to flock() the file (/proc/locks lists
// the waiters).
bool lockWaitedFor(const std::string& path);

// Writes the active record of a chat whose Claude process is pid: turned on
// and last prompted at the time, in the folder, with the session id.
void putChat(long pid, double at, const std::string& cwd = {}, const std::string& session = {});

// Serves one request through the hub's route table, with its token.
ServerResponse serveRoute(Hub& h, const std::string& method, const std::string& target, const std::string& body = {});

// The system's clock with a wall time that a test sets on or back, as when
// the system's time is changed; its steady scale and its sleeps are the
// system's.
class SettableWallClock final : public Clock {
 public:
  double wall() override { return system_.wall() + offset_.load(); }
  double monotonic() override { return system_.monotonic(); }
  void sleep(double seconds) override { system_.sleep(seconds); }
  void shiftWall(double seconds) { offset_.fetch_add(seconds); }

 private:
  SystemClock system_;
  std::atomic<double> offset_{0};
};

}  // namespace crew::test
