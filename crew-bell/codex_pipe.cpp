#include "codex_pipe.h"

#include "clock.h"
#include "hub.h"
#include "loose.h"
#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

namespace crew {

namespace {

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// From an opening quote to just past its closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !std::strchr(",}] \t\r\n", s[i])) ++i;
  return i;
}

// The raw texts of the top-level members of a line already known to hold one
// valid JSON object; a later member of the same name wins, as in decoding.
std::map<std::string, std::string_view> rawMembers(std::string_view s) {
  std::map<std::string, std::string_view> out;
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t end = skipString(s, i);
    std::string_view quoted = s.substr(i, end - i);
    std::string key;
    if (quoted.find('\\') == std::string_view::npos) {
      key = std::string(quoted.substr(1, quoted.size() - 2));
    } else if (auto k = parseJSON(quoted); k && k->is_string()) {
      key = k->get<std::string>();
    }
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ':') i = skipSpace(s, i + 1);
    std::size_t valueEnd = skipValue(s, i);
    out[key] = s.substr(i, valueEnd - i);
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

}  // namespace

BridgeTimings bridgeTimings() {
  BridgeTimings t;
  double scale = hubTimings().scale;
  for (double* w : {&t.tick, &t.retry, &t.reservation, &t.callLimit}) *w *= scale;
  return t;
}

std::optional<CodexMessage> CodexMessage::decode(std::string_view line) {
  auto v = parseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  CodexMessage m;
  const Json& method = member(*v, "method");
  if (method.is_string()) {
    m.method = method.get<std::string>();
  } else if (!method.is_null()) {
    return std::nullopt;
  }
  const Json& error = member(*v, "error");
  if (error.is_object()) {
    m.failed = true;
    const Json& code = member(error, "code");
    if (code.is_number_unsigned()) {
      if (code.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      m.code = static_cast<std::int64_t>(code.get<std::uint64_t>());
    } else if (code.is_number_integer()) {
      m.code = code.get<std::int64_t>();
    } else if (!code.is_null()) {
      return std::nullopt;
    }
  } else if (!error.is_null()) {
    return std::nullopt;
  }
  if (v->contains("id") || v->contains("result")) {
    auto raw = rawMembers(line);
    if (auto it = raw.find("id"); it != raw.end()) m.id = std::string(it->second);
    if (auto it = raw.find("result"); it != raw.end()) m.result = std::string(it->second);
  }
  return m;
}

std::string CodexMessage::idText() const {
  if (id.empty() || id[0] != '"') return {};
  auto v = parseJSON(id);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool codexStdioServer(const std::vector<std::string>& args) {
  bool server = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool last = i + 1 == args.size();
    if (a == "app-server" && (i == 0 || (args[i - 1] != "-c" && args[i - 1] != "--config"))) {
      // A following word that is no option is a subcommand of the app-server.
      server = last || args[i + 1].rfind('-', 0) == 0;
    } else if (a == "--listen") {
      if (last || args[i + 1] != "stdio://") return false;
    } else if (a.rfind("--listen=", 0) == 0) {
      if (a != "--listen=stdio://") return false;
    }
  }
  return server;
}

Status relayCodexLines(int fd, const std::function<Status(std::string_view)>& handler) {
  // App-server lines reach megabytes: the buffer grows to hold the longest
  // line whole. It keeps that size while long lines follow each other, and
  // falls back to its first size after a short one.
  constexpr std::size_t kFirst = 256 * 1024, kRead = 64 * 1024;
  std::size_t cap = kFirst, begin = 0, end = 0, scanned = 0, last = 0;
  std::unique_ptr<char[]> data(new char[cap]);
  while (true) {
    while (scanned < end) {
      auto* nl = static_cast<char*>(std::memchr(data.get() + scanned, '\n', end - scanned));
      if (!nl) {
        scanned = end;
        break;
      }
      std::size_t after = static_cast<std::size_t>(nl - data.get()) + 1;
      last = after - begin;
      Status st = handler(std::string_view(data.get() + begin, last));
      if (st.failed()) return st;
      begin = scanned = after;
    }
    if (begin == end) {
      begin = end = scanned = 0;
      if (cap > kFirst && last < kFirst) {
        cap = kFirst;
        data.reset(new char[cap]);
      }
    }
    if (cap - end < kRead) {
      if (begin > 0) {
        std::memmove(data.get(), data.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      }
      if (cap - end < kRead) {
        std::size_t grown = cap * 2;
        std::unique_ptr<char[]> more(new char[grown]);
        std::memcpy(more.get(), data.get(), end);
        data = std::move(more);
        cap = grown;
      }
    }
    ssize_t n = ::read(fd, data.get() + end, cap - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(ErrorCode::io, "read: " + errnoText(errno));
    }
    if (n == 0) {
      if (end > begin) return handler(std::string_view(data.get() + begin, end - begin));
      return {};
    }
    end += static_cast<std::size_t>(n);
  }
}

CodexPipe::CodexPipe(int input, long pid, double callLimit)
    : input_(input), prefix_("ombrel-" + std::to_string(pid) + "-"), callLimit_(callLimit) {}

CodexPipe::~CodexPipe() { closeInput(); }

std::uint64_t CodexPipe::next() {
  std::lock_guard<std::mutex> g(mu_);
  return ++counter_;
}

Status CodexPipe::write(std::string_view line) {
  std::lock_guard<std::mutex> g(writeMu_);
  if (input_ < 0) return Status(ErrorCode::io, "write to Codex: its input is closed");
  if (int err = writeAll(input_, line)) return Status(ErrorCode::io, "write to Codex: " + errnoText(err));
  return {};
}

void CodexPipe::closeInput() {
  std::lock_guard<std::mutex> g(writeMu_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

CodexPipe::Call CodexPipe::call(const std::string& method, const Json& params, double lateUntil) {
  Call out;
  out.id = prefix_ + std::to_string(next());
  OrderedJson request = OrderedJson::object();
  request["id"] = out.id;
  request["method"] = method;
  request["params"] = toOrdered(params);
  auto line = encodeJSON(request);
  if (!line) {
    out.error = Status(ErrorCode::invalid, "the request to Codex cannot be written as JSON");
    return out;
  }
  *line += '\n';
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) {
      out.error = Status(ErrorCode::cancelled, "the bridge stopped");
      return out;
    }
    forgetExpired(now());
    replies_[out.id] = slot;
  }
  if (Status st = write(*line); st.failed()) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.erase(out.id);
    out.error = st;
    return out;
  }
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait_for(l, std::chrono::duration<double>(callLimit_), [&] { return slot->answer || stopped_; });
  if (slot->answer) {
    out.answer = std::move(slot->answer);
  } else if (stopped_) {
    replies_.erase(out.id);
    out.error = Status(ErrorCode::cancelled, "the bridge stopped");
  } else {
    if (lateUntil > now()) {
      slot->lateUntil = lateUntil;
    } else {
      replies_.erase(out.id);
    }
    out.error = Status(ErrorCode::timeout, "no answer from Codex in time");
  }
  return out;
}

bool CodexPipe::take(const CodexMessage& message) {
  std::string id = message.idText();
  if (id.rfind(prefix_, 0) != 0) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = replies_.find(id);
    if (it == replies_.end()) return true;
    auto slot = it->second;
    replies_.erase(it);
    if (slot->lateUntil > 0) {
      if (now() <= slot->lateUntil) late_.emplace_back(id, message);
    } else if (!slot->answer) {
      slot->answer = message;
    }
  }
  changed_.notify_all();
  return true;
}

std::vector<std::pair<std::string, CodexMessage>> CodexPipe::lateAnswers() {
  std::lock_guard<std::mutex> g(mu_);
  forgetExpired(now());
  return std::exchange(late_, {});
}

std::size_t CodexPipe::lateWaiting() {
  std::lock_guard<std::mutex> g(mu_);
  forgetExpired(now());
  std::size_t n = 0;
  for (const auto& [id, slot] : replies_)
    if (slot->lateUntil > 0) ++n;
  return n;
}

void CodexPipe::forgetExpired(double t) {
  std::erase_if(replies_, [&](const auto& e) { return e.second->lateUntil > 0 && e.second->lateUntil < t; });
}

void CodexPipe::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool CodexPipe::stopped() {
  std::lock_guard<std::mutex> g(mu_);
  return stopped_;
}

void CodexPipe::pause(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait_for(l, std::chrono::duration<double>(seconds), [&] { return stopped_ || !late_.empty(); });
}

namespace {

// SIGINT and SIGTERM end Codex, never this process: a thread of its own
// waits for them (no work runs in a signal handler), kills the child and
// notes that it was stopped. The child is reaped only under the same lock,
// so the kill can never reach a process that took its id over.
class Interrupts {
 public:
  static Interrupts& get() {
    static Interrupts* self = new Interrupts();
    return *self;
  }
  void started(pid_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    child_ = pid;
    if (stopped_) ::kill(pid, SIGKILL);
  }
  // Waits for the child's end and reaps it; its wait status.
  int wait(pid_t pid) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(mu_);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return st;
  }
  void kill(pid_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    if (child_ == pid) ::kill(pid, SIGKILL);
  }
  bool stopped() {
    std::lock_guard<std::mutex> g(mu_);
    return stopped_;
  }

 private:
  Interrupts() {
    // Before any other thread starts, so that every thread leaves these
    // signals to the waiting one.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        stopped_ = true;
        if (child_ > 0) ::kill(child_, SIGKILL);
      }
    }).detach();
  }
  std::mutex mu_;
  pid_t child_ = -1;
  bool stopped_ = false;
};

struct Spawn {
  pid_t pid = -1;
  Status error;
};

Spawn spawnCodex(const std::string& executable, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Codex starts as from a shell: no signal blocked, none ignored (this
  // process ignores SIGPIPE and leaves SIGINT and SIGTERM to a thread).
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGINT);
  sigaddset(&reset, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argStrings = args;
  argStrings.insert(argStrings.begin(), executable);
  std::vector<std::string> envStrings = environment;
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  Spawn s;
  int rc = ::posix_spawn(&s.pid, executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    s.pid = -1;
    s.error = Status(ErrorCode::io, "start " + executable + ": " + errnoText(rc));
  }
  return s;
}

CodexRun ended(int st) {
  CodexRun r;
  if (Interrupts::get().stopped()) {
    r.error = Status(ErrorCode::cancelled, "interrupted");
  } else if (WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.error = Status(ErrorCode::io, std::string("Codex ended by signal ") + std::to_string(WTERMSIG(st)) + " (" +
                                        lowerAscii(::strsignal(WTERMSIG(st))) + ")");
  } else {
    r.error = Status(ErrorCode::io, "Codex ended in an unknown way");
  }
  return r;
}

// Writes a relay's lines in order. A short line goes out at once from the
// reading thread when nothing waits before it; a long one is copied and
// written by a thread of its own, so that the relay reads the next line
// while it goes out (read whole and written whole, a long line would
// otherwise leave the reading side idle for as long as its write takes).
class LineWriter {
 public:
  explicit LineWriter(std::function<Status(std::string_view)> write) : write_(std::move(write)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LineWriter() { finish(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // The first write error so far, if any.
  Status put(std::string_view line) {
    std::unique_lock<std::mutex> l(mu_);
    if (error_.failed()) return error_;
    if (queue_.empty() && !busy_ && line.size() < kLong) {
      // Long lines have stopped coming: their buffers go.
      spare_.clear();
      busy_ = true;
      l.unlock();
      Status st = write_(line);
      l.lock();
      busy_ = false;
      if (st.failed() && error_.ok()) error_ = st;
      changed_.notify_all();
      return error_;
    }
    changed_.wait(l, [&] { return queuedBytes_ < kRoom || error_.failed(); });
    if (error_.failed()) return error_;
    // Buffers are used again: fresh memory for every long line would cost a
    // page fault per page.
    std::string copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(line);
    queue_.push_back(std::move(copy));
    queuedBytes_ += line.size();
    changed_.notify_all();
    return {};
  }
  // Waits until every line is out (or a write failed); the first error.
  Status finish() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    return error_;
  }

 private:
  static constexpr std::size_t kLong = 1 << 20, kRoom = 16 << 20;

  void run() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      changed_.wait(l, [&] { return (!queue_.empty() && !busy_) || (done_ && queue_.empty()); });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      l.unlock();
      Status st = error_.ok() ? write_(line) : Status();
      l.lock();
      busy_ = false;
      queuedBytes_ -= line.size();
      if (st.failed() && error_.ok()) error_ = st;
      if (spare_.size() < 2) spare_.push_back(std::move(line));
      changed_.notify_all();
    }
  }

  std::function<Status(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::size_t queuedBytes_ = 0;
  bool busy_ = false, done_ = false;
  Status error_;
  std::thread thread_;
};

// What the relay from the Codex app remembers of the app's initialize
// request, for the relay from Codex to see its answer.
struct Initialize {
  std::mutex mu;
  std::string id;
  std::atomic<bool> known{false};
};

}  // namespace

CodexRun runCodexProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, bool bridge,
                         const std::function<void(CodexPipe&)>& onInitialized) {
  Interrupts& interrupts = Interrupts::get();
  if (!bridge) {
    Spawn s = spawnCodex(executable, args, environment, -1, -1);
    if (s.pid < 0) return CodexRun{false, 0, s.error};
    interrupts.started(s.pid);
    return ended(interrupts.wait(s.pid));
  }

  int toCodex[2], fromCodex[2];
  if (::pipe2(toCodex, O_CLOEXEC) != 0) return CodexRun{false, 0, Status(ErrorCode::io, "pipe: " + errnoText(errno))};
  if (::pipe2(fromCodex, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(toCodex[0]);
    ::close(toCodex[1]);
    return CodexRun{false, 0, Status(ErrorCode::io, "pipe: " + errnoText(err))};
  }
  // Room for a megabyte each way: long lines then cross in a few large
  // writes rather than many small ones. Without it they still cross.
  ::fcntl(toCodex[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(fromCodex[0], F_SETPIPE_SZ, 1 << 20);
  Spawn s = spawnCodex(executable, args, environment, toCodex[0], fromCodex[1]);
  ::close(toCodex[0]);
  ::close(fromCodex[1]);
  if (s.pid < 0) {
    ::close(toCodex[1]);
    ::close(fromCodex[0]);
    return CodexRun{false, 0, s.error};
  }
  interrupts.started(s.pid);

  auto pipe = std::make_shared<CodexPipe>(toCodex[1], static_cast<long>(::getpid()), bridgeTimings().callLimit);
  auto init = std::make_shared<Initialize>();
  // The relay towards Codex may wait on the app's input for ever, also after
  // Codex has ended: it is left to end with the process.
  std::thread([pipe, init] {
    LineWriter intoCodex([&](std::string_view line) { return pipe->write(line); });
    relayCodexLines(0, [&](std::string_view line) -> Status {
      // Only a line that holds the word can be the app's initialize.
      if (!init->known.load() && line.find("initialize") != std::string_view::npos) {
        auto m = CodexMessage::decode(line);
        if (m && m->method == "initialize" && !m->id.empty()) {
          std::lock_guard<std::mutex> g(init->mu);
          init->id = m->id;
          init->known.store(true);
        }
      }
      return intoCodex.put(line);
    });
    intoCodex.finish();
    pipe->closeInput();
  }).detach();

  std::string ours = "\"" + pipe->prefix();
  bool delivering = false;
  std::thread delivery;
  LineWriter toApp([](std::string_view line) -> Status {
    if (int err = writeAll(1, line)) return Status(ErrorCode::io, "write to the Codex app: " + errnoText(err));
    return {};
  });
  Status relay = relayCodexLines(fromCodex[0], [&](std::string_view line) -> Status {
    bool mayBeOurs = line.find(ours) != std::string_view::npos;
    std::string initId;
    if (!delivering && init->known.load()) {
      std::lock_guard<std::mutex> g(init->mu);
      initId = init->id;
    }
    if (mayBeOurs || !initId.empty()) {
      auto m = CodexMessage::decode(line);
      if (m && m->answer()) {
        if (pipe->take(*m)) return {};
        if (!delivering && !m->failed && m->result && m->id == initId) {
          delivering = true;
          if (onInitialized) delivery = std::thread([&onInitialized, pipe] { onInitialized(*pipe); });
        }
      }
    }
    return toApp.put(line);
  });
  if (Status st = toApp.finish(); relay.ok()) relay = st;
  pipe->stop();
  ::close(fromCodex[0]);
  if (delivery.joinable()) delivery.join();
  if (relay.failed()) {
    interrupts.kill(s.pid);
    interrupts.wait(s.pid);
    return CodexRun{false, 0, relay};
  }
  return ended(interrupts.wait(s.pid));
}

}  // namespace crew
