/*
 * Gives tests an in-process server to call over HTTP, and a child process to drive from outside.
 * The fixture's request helpers each open a fresh client on the port of the server that SetUp
 * started, so no connection carries over between calls. StreamReader runs one GET on its own
 * thread; the callbacks fill fields guarded by one mutex and wake the waiting test thread through
 * a condition variable. ServerProcess spawns the binary with its standard output on a pipe, and
 * its caller normally reads the first line before signalling or waiting.
 */
#include "support.h"

#include "codec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing this one hands the child the test's own
// variables.
extern char** environ;

namespace teamserver::test {

void ServerTest::SetUp() {
  server_ = std::make_unique<TeamServer>();
  std::string error;
  // A fatal failure here makes gtest skip the test body, so tests can rely on a started server.
  ASSERT_TRUE(server_->start(&error)) << error;
}

void ServerTest::TearDown() { server_.reset(); }

httplib::Client ServerTest::client() const {
  httplib::Client c("127.0.0.1", port());
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

httplib::Result ServerTest::get(const std::string& target, const httplib::Headers& headers) {
  auto r = client().Get(target, headers);
  // This records a failure but does not stop the test, so the returned result may hold no
  // response; check it before dereferencing.
  EXPECT_TRUE(r) << "GET " << target << ": " << httplib::to_string(r.error());
  return r;
}

httplib::Result ServerTest::postJson(const std::string& target, const json& body, const httplib::Headers& headers) {
  auto r = client().Post(target, headers, body.dump(), "application/json");
  EXPECT_TRUE(r) << "POST " << target << ": " << httplib::to_string(r.error());
  return r;
}

httplib::Result ServerTest::postForm(const std::string& target, const std::map<std::string, std::string>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    // After one field the body holds at least "=", so the separator goes only between fields: a=1
    // and b=2 give "a=1&b=2".
    if (!body.empty()) body += '&';
    body += urlEncode(k) + "=" + urlEncode(v);
  }
  auto r = client().Post(target, body, "application/x-www-form-urlencoded");
  EXPECT_TRUE(r) << "POST " << target << ": " << httplib::to_string(r.error());
  return r;
}

json ServerTest::control(const std::string& method, const std::string& route, const json& body) {
  std::string target = "/_control/" + route;
  auto c = client();
  // Any method other than GET or DELETE is sent as a POST, and only a POST carries the body.
  httplib::Result r = method == "GET"      ? c.Get(target)
                      : method == "DELETE" ? c.Delete(target)
                                           : c.Post(target, body.dump(), "application/json");
  if (!r) {
    ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(r.error());
    return nullptr;
  }
  EXPECT_LT(r->status, 300) << method << " " << target << ": " << r->body;
  // With exceptions turned off, a body that is not JSON comes back as a discarded value instead of
  // throwing.
  return json::parse(r->body, nullptr, false);
}

std::string ServerTest::mintToken() { return control("POST", "tokens").value("access_token", ""); }

std::map<std::string, std::string> locationQuery(const std::string& location) {
  std::map<std::string, std::string> out;
  auto q = location.find('?');
  if (q == std::string::npos) return out;
  // emplace leaves an existing key alone, which is what keeps the first of repeated parameters.
  for (auto& [k, v] : parseForm(location.substr(q + 1))) out.emplace(k, v);
  return out;
}

StreamReader::StreamReader(int port, const std::string& target, const httplib::Headers& headers)
    : cli_("127.0.0.1", port) {
  cli_.set_connection_timeout(5);
  cli_.set_read_timeout(30);
  // Started only after the timeouts are set. The target and headers are captured by copy because
  // the thread outlives the constructor's arguments.
  thread_ = std::thread([this, target, headers] {
    auto r = cli_.Get(
        target, headers,
        [this](const httplib::Response& res) {
          std::lock_guard<std::mutex> g(mu_);
          status_ = res.status;
          headers_ = res.headers;
          cv_.notify_all();
          return true;
        },
        [this](const char* data, size_t n) {
          std::lock_guard<std::mutex> g(mu_);
          text_.append(data, n);
          cv_.notify_all();
          return true;
        });
    // Reached however the request finished, so waiters on ended_ wake on a failed connection too,
    // rather than sitting out their time.
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    error_ = r.error();
    if (r && status_ < 0) status_ = r->status;
    cv_.notify_all();
  });
}

StreamReader::~StreamReader() { close(); }

bool StreamReader::waitFor(const std::function<bool(const std::string&)>& ok, double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate runs with mu_ held, so it must not call text() or header(), which would lock the
  // same mutex again.
  return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return ok(text_); });
}

bool StreamReader::waitForText(const std::string& part, double seconds) {
  return waitFor([&](const std::string& t) { return t.find(part) != std::string::npos; }, seconds);
}

int StreamReader::waitStatus(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  // Also stops waiting when the request ends without a response, leaving the status at -1.
  cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return status_ >= 0 || ended_; });
  return status_;
}

bool StreamReader::waitEnd(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return ended_; }) &&
         error_ == httplib::Error::Success;
}

std::string StreamReader::text() {
  std::lock_guard<std::mutex> g(mu_);
  return text_;
}

std::string StreamReader::header(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

void StreamReader::close() {
  // Makes a second call harmless, such as the destructor's after an explicit close().
  if (!thread_.joinable()) return;
  // Stopping the client first breaks off a blocked read; otherwise the join could last until the
  // read timeout.
  cli_.stop();
  thread_.join();
}

bool eventually(const std::function<bool()>& ok, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so it gets at least one try even with zero seconds.
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes on
  // descriptor 1 stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all{TEAM_SERVER_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, so that vector must be complete before this
  // loop and outlive the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, TEAM_SERVER_BIN, &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With the parent's write end closed, reading reports end of file once the child's side is gone,
  // instead of blocking.
  out_ = fds[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that it does not linger as a zombie.
    wait(10);
  }
  if (out_ >= 0) ::close(out_);
}

std::string ServerProcess::firstLine(double seconds) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so the limit covers the whole line rather than each byte.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    // Reads a single byte at a time so that nothing after the newline is taken from the pipe. End
    // of file before a newline gives "", dropping any partial line.
    if (::read(out_, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

void ServerProcess::signal(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent after that.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which leads to another pass after a short
    // sleep.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with status 1 gives 1; a death by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace teamserver::test
