/*
 * Test support: fixtures that give a test its own home directory, environment and servers, and the
 * plain process, socket and file helpers they rest on. The fixtures build on each other, from
 * state directory to hub to team server, and each SetUp calls its base first while each TearDown
 * calls it last. Programs under test run through spawn(), either to completion with run() or in
 * the background as a Child, and they get the environment made by childEnv() instead of the test's
 * own. The hub record and the team server's first output line supply the port, token and base URL
 * that later requests use.
 */
#include "test_util.h"

#include "hub.h"
#include "hub_process.h"
#include "loopback.h"
#include "loose.h"
#include "sessions.h"
#include "settings.h"
#include "signed_in.h"
#include "statedir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace crew {

// GoogleTest finds this through the namespace of ErrorCode, so a failed comparison prints a name
// instead of raw bytes. A value with no case leaves the switch and prints as its number.
void PrintTo(ErrorCode code, std::ostream* os) {
  switch (code) {
    case ErrorCode::ok:
      *os << "ok";
      return;
    case ErrorCode::io:
      *os << "io";
      return;
    case ErrorCode::parse:
      *os << "parse";
      return;
    case ErrorCode::http:
      *os << "http";
      return;
    case ErrorCode::timeout:
      *os << "timeout";
      return;
    case ErrorCode::cancelled:
      *os << "cancelled";
      return;
    case ErrorCode::tls:
      *os << "tls";
      return;
    case ErrorCode::connect:
      *os << "connect";
      return;
    case ErrorCode::invalid:
      *os << "invalid";
      return;
    case ErrorCode::signedOut:
      *os << "signedOut";
      return;
  }
  *os << "code " << static_cast<int>(code);
}

}  // namespace crew

namespace crew::test {

// A child that stops reading its input must not end the test process.
static const bool kIgnorePipeSignal = [] {
  // A write to a pipe with no reader then fails with EPIPE, which the feeder in run() and
  // Child::input() take as the end of the input. An ignored signal stays ignored across exec, so
  // spawned programs start that way too.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string programPath() { return KELVRA_TEAMS_BIN; }
std::string helperPath(const std::string& name) { return std::string(KELVRA_TEST_HELPERS) + "/" + name; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void StateTest::setEnv(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves its old value. TeamServerTest sets KELVRA_DAVID_URL a
  // second time, yet TearDown still brings back what was there before the test. A saved nullopt
  // means the variable was not set at all.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void StateTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  std::filesystem::create_directories(userHome());
  state_ = std::make_unique<UseStateDirectory>(home());
  // For the processes started with this environment (a hub that the code
  // under test starts, for one).
  setEnv("KELVRA_DAVID_LISTENER_HOME", home());
  setEnv("HOME", userHome());
  setEnv("KELVRA_DAVID_NO_HUB", "1");
  setEnv("KELVRA_DAVID_SESSION", std::nullopt);
  setEnv("KELVRA_DAVID_URL", "http://127.0.0.1:9");
  setEnv("KELVRA_DAVID_IDLE_SECONDS", std::nullopt);
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
  // Comes after the last setEnv, so that the settings are read from the finished environment.
  reloadSettings();
}

void StateTest::TearDown() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_.clear();
  reloadSettings();
  // The state directory in use lies inside dir_, so it is let go before the directory is deleted.
  state_.reset();
  dir_.reset();
}

// Built from nothing, so a child sees just what is listed here. A variable a test sets with setEnv
// does not reach it unless this map carries it or the caller adds it.
std::map<std::string, std::string> StateTest::childEnv() const {
  std::map<std::string, std::string> env;
  env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  env["HOME"] = userHome();
  env["KELVRA_DAVID_LISTENER_HOME"] = home();
  env["KELVRA_DAVID_NO_HUB"] = "1";
  // Taken from the loaded settings, not from the environment: after a change of the URL, call
  // reloadSettings() first.
  env["KELVRA_DAVID_URL"] = settings().server;
  env["KELVRA_DAVID_AUTO_SIGN_IN"] = "0";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "SSL_CERT_FILE"}) {
    // SSL_CERT_FILE is how the team server's test CA reaches child programs. A name that is not
    // set is left out, not passed as empty.
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

void HubTest::TearDown() {
  // Hubs started detached are not children of the test: end them here.
  if (auto rec = readJSON("hub.json")) {
    long pid = integer(member(*rec, "pid")).value_or(0);
    // kill() with zero or a negative number reaches whole process groups, and 1 is init, hence the
    // lower bound. The process is also checked to be a hub, since a pid in an old record may by
    // now belong to another program. This has to happen before the base TearDown deletes hub.json.
    if (pid > 1 && isHubProcess(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  StateTest::TearDown();
}

std::unique_ptr<Child> HubTest::startHub(std::vector<std::string> words, std::map<std::string, std::string> extra) {
  auto env = childEnv();
  // Entries in extra win over those of childEnv().
  for (auto& [k, v] : extra) env[k] = v;
  words.insert(words.begin(), programPath());
  return std::make_unique<Child>(words, env);
}

Json HubTest::waitHubJson(long pid) {
  Json rec;
  bool ok = eventually([&] {
    auto r = readJSON("hub.json");
    // The file may still hold the record of an earlier hub, so only one with the expected pid
    // counts. Its port and token are kept for call().
    if (!r || integer(member(*r, "pid")).value_or(0) != pid) return false;
    rec = *r;
    return true;
  });
  EXPECT_TRUE(ok) << "no hub.json for " << pid;
  port_ = static_cast<int>(integer(member(rec, "port")).value_or(0));
  token_ = stringOrEmpty(member(rec, "token"));
  return rec;
}

HubTest::Reply HubTest::call(const std::string& method, const std::string& p, const std::string& body,
                             std::optional<std::string> auth) {
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + p;
  // With no auth given, the token from waitHubJson() is sent. An empty string sends no
  // Authorization header, and any other text is sent as it stands.
  std::string a = auth ? *auth : "Bearer " + token_;
  if (!a.empty()) req.headers = {{"Authorization", a}};
  // A POST carries a body even when it is empty; other methods carry one only when there is
  // something in it.
  if (!body.empty() || method == "POST") req.body = body;
  req.timeout = 40;
  req.reuse = false;
  HttpResponse r = net().send(req);
  Reply out;
  out.status = r.status;
  out.body = r.body;
  out.error = r.error.message();
  if (auto v = parseJSON(r.body)) out.json = *v;
  return out;
}

void TeamServerTest::SetUp() {
  HubTest::SetUp();
  std::vector<std::string> argv{TEAM_SERVER_BIN};
  // tls_ must have its value before SetUp runs. SSL_CERT_FILE is set before childEnv() is called,
  // so the map picks it up.
  if (tls_) {
    // Its test CA is trusted by this process and every program it starts.
    argv.insert(argv.end(), {"--tls", dir_->path() + "/tls"});
    setEnv("SSL_CERT_FILE", dir_->path() + "/tls/ca.pem");
  }
  server_ = std::make_unique<Child>(argv, childEnv());
  std::string first;
  ASSERT_TRUE(eventually([&] {
    // Output can arrive in pieces, so wait for the whole first line before reading the address
    // from it.
    first = server_->out();
    return first.find('\n') != std::string::npos;
  })) << "the team server did not start";
  first = first.substr(0, first.find('\n'));
  ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
  // "listening on " has 13 characters; the rest of the line is the base URL.
  base_ = first.substr(13);
  setEnv("KELVRA_DAVID_URL", base_);
  reloadSettings();
  prepare();
}

void TeamServerTest::TearDown() {
  // Destroying the Child kills the server and waits for it, while the directory it was given still
  // exists.
  server_.reset();
  HubTest::TearDown();
}

Json TeamServerTest::control(const std::string& method, const std::string& p, const Json& body) {
  HttpRequest req;
  req.method = method;
  req.url = base_ + p;
  // A null body means none is sent, except that POST gets an empty one. A failed request marks the
  // test as failed but does not stop it, and a reply that is not JSON comes back as null.
  if (!body.is_null()) {
    req.body = toJSON(body);
    req.headers = {{"Content-Type", "application/json"}};
  } else if (method == "POST") {
    req.body = "";
  }
  req.timeout = 20;
  req.reuse = false;
  HttpResponse r = net().send(req);
  EXPECT_TRUE(r.ok()) << r.error.message();
  return parseJSON(r.body).value_or(Json());
}

// Asks the server for tokens and writes auth.json itself, with no sign-in flow. A negative
// expiresIn records an expiry time in the past.
void TeamServerTest::signInDirect(double expiresIn) {
  Json t = control("POST", "/_control/tokens", Json{{"expires_in", expiresIn}});
  writeJSON("auth.json", signedInRecord(t, base_, now() + expiresIn));
}

void TeamServerTest::reply(const std::string& method, const std::string& p, int status, const Json& body, int times,
                           Json headers) {
  Json r = {{"method", method}, {"path", p}, {"status", status}, {"body", body}, {"headers", headers}};
  // A negative count is left out of the request, so the server decides how often the reply is
  // used.
  if (times >= 0) r["times"] = times;
  control("POST", "/_control/replies", r);
}

std::vector<Json> TeamServerTest::requests(const std::string& p) {
  // The path is encoded because it travels as a query value; an empty one asks without a filter.
  Json list = control("GET", "/_control/requests" + (p.empty() ? std::string() : "?path=" + urlEncode(p)));
  std::vector<Json> out;
  if (list.is_array()) {
    for (auto& r : list) out.push_back(r);
  }
  return out;
}

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool wantErr) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started at the same time. Such a
  // copy of a write end would keep a reader from seeing the end of the output. The dup2 actions
  // below clear the flag on 0, 1 and 2, so the child gets just those three.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Without wantErr, stderr joins stdout in one pipe, in the order written, and nothing is ever
  // sent to the err pipe.
  posix_spawn_file_actions_adddup2(&fa, wantErr ? err[1] : out[1], 2);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These arrays point into envStrings and argCopy, which are complete before the first pointer is
  // taken and must live until posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start in their own process group so a test can end them whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is why run() can kill the group
  // with -s.pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // The PATH is not searched, so argv[0] has to be a path, and argv must not be empty.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  return {pid, in[1], out[0], err[0]};
}

// Follows the shell's convention: an exit code stays as it is, and a death by signal becomes 128
// plus its number, so SIGKILL (9) gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& input,
        double timeoutSeconds, const std::function<void(long)>& onStart) {
  Spawned s = spawn(argv, env, true);
  if (onStart) onStart(s.pid);
  // Input is written on its own thread while this one reads. Otherwise a child that fills its
  // output pipe before reading all its input would block, and so would the test.
  std::thread feeder([fd = s.in, input] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Ran r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The loop ends when both outputs are closed, not when the child exits, so a grandchild
    // holding a pipe keeps it going. At the deadline the whole group is killed for that reason.
    if (left.count() <= 0) {
      ::kill(-s.pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so the other output can go on being read alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  feeder.join();
  int st = 0;
  ::waitpid(s.pid, &st, 0);
  r.status = decodeStatus(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool keepInput) {
  // Output and errors share one pipe, so out() returns both. Unless keepInput is set, the child
  // finds its input already ended.
  Spawned s = spawn(argv, env, false);
  if (keepInput) {
    inFd_ = s.in;
  } else {
    ::close(s.in);
  }
  ::close(s.err);
  pid_ = s.pid;
  // Made non-blocking just below, so that out() takes what is waiting and returns at once.
  outFd_ = s.out;
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // After wait() has collected the child, its pid may belong to another process, so it is not
  // signalled again. The waitpid that follows the kill leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int st;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
  }
  closeInput();
  if (outFd_ >= 0) ::close(outFd_);
}

// Repeats until everything is written, as a pipe may accept only part. False means the input is
// closed or the write failed; part of the bytes may have gone through by then.
bool Child::input(std::string_view bytes) {
  while (inFd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::write(inFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return inFd_ >= 0;
}

void Child::closeInput() {
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

// The exit status is given once: after that, as on a timeout, the result is nullopt. The first
// look comes before the deadline check, so wait(0) still notices a child that has already ended.
std::optional<int> Child::wait(double seconds) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Collects what the child wrote just before it exited.
      out();
      return decodeStatus(st);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

// Returns everything read since the start, not only what is new, so callers can search the whole
// text on each call.
std::string Child::out() {
  char buf[4096];
  ssize_t n;
  while (outFd_ >= 0 && (n = ::read(outFd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
  return out_;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackServer::LoopbackServer(Handler handler, int family) : handler_(std::move(handler)) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays zero, so the system picks a free one; getsockname reads it back after the bind.
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  }
  // On failure the test is marked as failed and no thread is started; fd_ is -1, so stop() has
  // nothing to close.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  // An IPv6 address needs brackets in a URL.
  host_ = family == AF_INET6 ? "[::1]" : "127.0.0.1";
  // Started last, because the loop uses fd_ from its first step.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout lets the loop notice stopping_; a plain accept would sit there until the
    // next client came.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int index = accepted_++;
    std::lock_guard<std::mutex> g(mu_);
    threads_.emplace_back([this, c, index] {
      // Each connection has its own thread, and index tells the handler its place in the order of
      // arrival. The descriptor is closed when the handler returns, so the handler must not close
      // it.
      handler_(c, index);
      ::close(c);
    });
  }
}

// The flag goes first, then wake gives the caller a chance to release handlers that are blocked.
// Joining the acceptor before taking the list ensures no thread is added afterwards. A handler
// that never returns would hold this up for good.
void LoopbackServer::stop(const std::function<void()>& wake) {
  stopping_ = true;
  if (wake) wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view bytes) { return sendAll(fd_, bytes); }

bool RawConn::readable(double seconds) {
  // True also stands for a connection that has ended, so it does not promise new data.
  if (!buf_.empty() || ended_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(seconds * 1000)) > 0;
}

// Adds one read to buf_. False means that time ran out or the connection ended, and ended_ tells
// which; a read error counts as the end.
bool RawConn::more(double seconds) {
  if (ended_ || !readable(seconds)) return false;
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Bytes past this reply stay in buf_ for the next call. If the head never completes, the result is
// empty and what did arrive is kept. The body is measured by Content-Length alone: without it the
// body is empty, and chunks are not decoded.
RawConn::Reply RawConn::reply(double seconds) {
  Reply r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!more(seconds)) return r;
  }
  // The +2 keeps the line end of the last header, so each header line in head is complete; the +4
  // drops the blank line as well.
  r.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  // "HTTP/1.1 " takes 9 characters, so the status code starts at offset 9.
  if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  std::size_t length = 0;
  std::string lower = r.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text: two for the line end, 14 for the name and one for the
    // colon. atoll skips the space that follows.
    length = static_cast<std::size_t>(std::atoll(lower.c_str() + at + 17));
  }
  while (buf_.size() < length) {
    if (!more(seconds)) break;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, std::min(length, buf_.size()));
  return r;
}

// True only if the other side ended without sending anything more. Unread bytes give false, and so
// does a connection still open when the time is up.
bool RawConn::closed(double seconds) {
  if (!buf_.empty()) return false;
  while (!ended_) {
    if (!more(seconds)) return ended_;
    if (!buf_.empty()) return false;
  }
  return true;
}

int threadCount() {
  int n = 0;
  // Linux keeps one entry here for each thread of the process.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

long procStatusKiB(long pid, const std::string& field) {
  std::string text = readText("/proc/" + std::to_string(pid) + "/status");
  // The line break and colon make the name match as a whole. For "\nVmRSS:\t 1234 kB" the number
  // is read from just after the colon, giving 1234. A missing field or a process that is gone
  // gives -1.
  auto at = text.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + field.size() + 2);
}

// A file that cannot be opened reads as empty text, so use exists() where the difference matters.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is missing still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600. Links are followed, and 0 also means the file could not be examined.
  return st.st_mode & 07777;
}

bool eventually(const std::function<bool()>& cond, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try, for a condition that came true during the final sleep. It also means cond runs
  // at least once, even with zero seconds.
  return cond();
}

void putChat(long pid, double at, const std::string& cwd, const std::string& session) {
  ActiveChat a;
  a.pid = pid;
  a.cwd = cwd;
  a.sessionId = session;
  a.activated = a.lastPrompt = at;
  writeActive(a);
}

// Calls the hub's routes directly, with no socket, using the hub's own token.
ServerResponse serveRoute(Hub& h, const std::string& method, const std::string& target, const std::string& body) {
  ServerRequest req;
  req.method = method;
  auto q = target.find('?');
  req.target = target;
  // The target is split before decoding, so an encoded "?" stays part of the path. With no query,
  // q is npos and substr takes the whole target.
  req.path = urlDecode(target.substr(0, q), false);
  if (q != std::string::npos) req.query = parseQuery(target.substr(q + 1));
  req.headers = {{"Authorization", "Bearer " + h.token}};
  req.body = body;
  ServerResponse res;
  routes(h)(req, res);
  return res;
}

bool lockWaitedFor(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
  std::istringstream locks(readText("/proc/locks"));
  std::string line;
  // The colon and space around the inode number keep 123 from matching 1234 or 5123.
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    // The arrow marks a request that is still waiting; a lock already held has none. This lets a
    // test know that someone is blocked on the file before it goes on.
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

}  // namespace crew::test
