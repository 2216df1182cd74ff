/*
 * Runs a child process over pipes and lets a test talk to it line by line. Two reader threads
 * append its output and error to buffers under mu_ and signal more_, on which line(), answer() and
 * wait() wait. The end flags work both ways: a reader sets its flag at the end of the stream, and
 * the owner sets it to stop the reader. A read descriptor is closed only after its reader has been
 * joined.
 */
#include "codex_app.h"

#include "test_util.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>

namespace crew::test {

CodexApp::CodexApp(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Spawned s = spawn(argv, env, true);
  pid_ = s.pid;
  in_ = s.in;
  out_ = s.out;
  errFd_ = s.err;
  outReader_ = std::thread([this] { readLoop(out_, out_buf_, outEnded_); });
  errReader_ = std::thread([this] { readLoop(errFd_, err_buf_, errEnded_); });
}

CodexApp::~CodexApp() {
  // Once wait() has collected the child, its pid may belong to another process, so it must not be
  // signalled again.
  if (!reaped_ && pid_ > 0) {
    // The whole group: Codex behind the launcher goes too.
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    int st;
    ::waitpid(static_cast<pid_t>(pid_), &st, 0);
  }
  closeInput();
  closeOutput();
  {
    std::lock_guard<std::mutex> g(mu_);
    // A descendant outside the killed group could still hold the error pipe open; the flag ends
    // the reader regardless.
    errEnded_ = true;
  }
  if (errReader_.joinable()) errReader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

void CodexApp::readLoop(int fd, std::string& into, bool& ended) {
  char buf[1 << 16];
  while (true) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ended) return;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop come round and see an end flag set by another thread while the
    // pipe is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    std::lock_guard<std::mutex> g(mu_);
    if (n <= 0) {
      ended = true;
    } else {
      into.append(buf, static_cast<std::size_t>(n));
    }
    // Waiters are also woken at the end of the stream, so they need not sit out their time limit.
    more_.notify_all();
    if (ended) return;
  }
}

bool CodexApp::send(const std::string& bytes) {
  std::size_t off = 0;
  // A pipe may take only part of the bytes, so the rest is offered again from off.
  while (in_ >= 0 && off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void CodexApp::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void CodexApp::closeOutput() {
  {
    // The lock is released before the join, because the reader needs mu_ to see the flag.
    std::lock_guard<std::mutex> g(mu_);
    outEnded_ = true;
  }
  if (outReader_.joinable()) outReader_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> CodexApp::line(double seconds) {
  std::unique_lock<std::mutex> l(mu_);
  std::size_t nl = std::string::npos;
  // The condition is tested before the first wait, so a line already buffered returns at once,
  // even after the end. An unfinished last line is not returned and stays for pending().
  more_.wait_for(l, std::chrono::duration<double>(seconds), [&] {
    nl = out_buf_.find('\n');
    return nl != std::string::npos || outEnded_;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string first = out_buf_.substr(0, nl + 1);
  out_buf_.erase(0, nl + 1);
  return first;
}

std::optional<Json> CodexApp::answer(const std::string& id, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock<std::mutex> l(mu_);
  // Marks the start of the first line not yet tried, so that each wake-up looks only at new lines
  // and at a tail still lacking its newline.
  std::size_t scanned = 0;
  while (true) {
    std::size_t nl;
    while ((nl = out_buf_.find('\n', scanned)) != std::string::npos) {
      auto v = parseJSON(std::string_view(out_buf_).substr(scanned, nl - scanned));
      // Ids are compared as JSON text: the number 1 matches "1", while a string id must be passed
      // with its quotes.
      if (v && v->is_object() && v->contains("id") && toJSON((*v)["id"]) == id) {
        out_buf_.erase(scanned, nl + 1 - scanned);
        return v;
      }
      scanned = nl + 1;
    }
    // The end is tested only after the scan, so an answer buffered before the child ended is still
    // found.
    if (outEnded_ || more_.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string CodexApp::pending() {
  std::lock_guard<std::mutex> g(mu_);
  return out_buf_;
}

std::string CodexApp::err() {
  std::lock_guard<std::mutex> g(mu_);
  return err_buf_;
}

std::optional<int> CodexApp::wait(double seconds) {
  // The exit status can be collected once; later calls return nothing.
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int st = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG) == pid_) {
      reaped_ = true;
      // What it wrote before it ended is all in now.
      std::unique_lock<std::mutex> l(mu_);
      // The error reader may lag behind the exit. The limit covers a descendant that keeps the
      // pipe open.
      more_.wait_for(l, std::chrono::seconds(5), [&] { return errEnded_; });
      return decodeStatus(st);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reaches the launcher's process alone, unlike the destructor, which signals the whole group.
void CodexApp::signal(int sig) { ::kill(static_cast<pid_t>(pid_), sig); }

}  // namespace crew::test
