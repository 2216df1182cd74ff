// Clients that hold connections to a loopback server without ever finishing
// a request: idle ones, connected and silent, and trickling ones, which send
// a request line and then one byte of a header at a time.
#pragma once

#include "test_util.h"

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace crew::test {

// Raises this process's soft open-files limit towards wanted (no further
// than the hard limit allows); the limit now in force.
inline long raiseOpenFiles(long wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != RLIM_INFINITY && static_cast<long>(r.rlim_cur) < wanted) {
    r.rlim_cur =
        r.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted) : std::min(r.rlim_max, static_cast<rlim_t>(wanted));
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur == RLIM_INFINITY ? wanted : static_cast<long>(r.rlim_cur);
}

class Crowd {
 public:
  // Each trickling connection sends its next byte every `every` seconds.
  Crowd(int port, int idle, int trickling, double every) {
    for (int i = 0; i < idle + trickling; ++i) conns_.push_back(std::make_unique<RawConn>(port));
    for (int i = idle; i < idle + trickling; ++i)
      conns_[static_cast<std::size_t>(i)]->send("GET /a HTTP/1.1\r\nX-Slow: ");
    first_ = static_cast<std::size_t>(idle);
    thread_ = std::thread([this, every] { trickle(every); });
  }
  ~Crowd() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // How many of the connections the server has answered or closed so far.
  int ended() {
    int n = 0;
    for (auto& c : conns_) n += c->readable(0) ? 1 : 0;
    return n;
  }

 private:
  // The bytes of one round are spread over its length.
  void trickle(double every) {
    std::size_t count = conns_.size() - first_;
    if (count == 0) return;
    auto step = std::chrono::duration<double>(every / static_cast<double>(count));
    std::unique_lock<std::mutex> l(mu_);
    for (std::size_t i = 0; !stop_; i = (i + 1) % count) {
      if (cv_.wait_for(l, step, [this] { return stop_; })) break;
      conns_[first_ + i]->send("a");
    }
  }

  std::vector<std::unique_ptr<RawConn>> conns_;
  std::size_t first_ = 0;  // the first trickling one
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace crew::test
