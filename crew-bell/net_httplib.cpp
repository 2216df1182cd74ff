// The network module: HTTP client and server on cpp-httplib, crypto on
// OpenSSL. Built into libkelvra-net.so, or linked directly into programs that
// do not care about start-up time.
#include "net.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <thread>

namespace crew {
namespace {

using Clock = std::chrono::steady_clock;

void setTimeout(httplib::ClientImpl& c, void (httplib::ClientImpl::*set)(time_t, time_t), double s) {
  if (s <= 0) s = 3600 * 24 * 365;
  auto sec = static_cast<time_t>(s);
  auto usec = static_cast<time_t>((s - static_cast<double>(sec)) * 1e6);
  (c.*set)(sec, usec);
}

// Idle keep-alive connections, at most four, each dropped after 90 seconds.
class Pool {
 public:
  std::unique_ptr<httplib::ClientImpl> take(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    expire();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->key == key) {
        auto c = std::move(it->client);
        idle_.erase(it);
        return c;
      }
    }
    return nullptr;
  }
  void give(const std::string& key, std::unique_ptr<httplib::ClientImpl> c) {
    std::lock_guard<std::mutex> g(mu_);
    expire();
    if (idle_.size() >= 4) idle_.erase(idle_.begin());
    idle_.push_back({key, std::move(c), Clock::now()});
  }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<httplib::ClientImpl> client;
    Clock::time_point since;
  };
  void expire() {
    auto limit = Clock::now() - std::chrono::seconds(90);
    std::erase_if(idle_, [&](const Entry& e) { return e.since < limit; });
  }
  std::mutex mu_;
  std::vector<Entry> idle_;
};

// Ends a request that runs past its overall limit.
class Watchdog {
 public:
  Watchdog(double seconds, std::function<void()> fire) {
    if (seconds <= 0) return;
    thread_ = std::thread([this, seconds, fire = std::move(fire)] {
      std::unique_lock<std::mutex> l(mu_);
      if (!cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        fired_ = true;
        l.unlock();
        fire();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// One thread per connection, so long polls and kept-alive connections never
// keep other requests waiting.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

void closeOnExec(socket_t sock) {
  int flags = ::fcntl(sock, F_GETFD);
  if (flags >= 0) ::fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
}

class Server : public HttpServer {
 public:
  Server() {
    svr_.new_task_queue = [] { return new ThreadPerTask(); };
    svr_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      closeOnExec(sock);
    });
    svr_.set_payload_max_length(8 * 1024 * 1024);
    svr_.set_read_timeout(10, 0);
    svr_.set_write_timeout(60, 0);
  }
  int bindAnyPort(const std::string& host) override {
    int port = svr_.bind_to_any_port(host);
    return port > 0 ? port : -1;
  }
  void setHeaderTimeout(double seconds) override {
    auto sec = static_cast<time_t>(seconds);
    svr_.set_read_timeout(sec, static_cast<time_t>((seconds - static_cast<double>(sec)) * 1e6));
  }
  void setKeepAlive(bool on) override { svr_.set_keep_alive_max_count(on ? 100 : 1); }
  bool serve(ServerHandler handler) override {
    auto h = [handler](const httplib::Request& req, httplib::Response& res) {
      ServerRequest r;
      r.method = req.method;
      r.path = req.path;
      for (const auto& [k, v] : req.params) r.query.emplace_back(k, v);
      for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
      r.body = req.body;
      ServerResponse out;
      handler(r, out);
      res.status = out.status;
      for (const auto& [k, v] : out.headers) res.set_header(k, v);
      res.set_content(out.body, out.contentType);
    };
    svr_.Get(".*", h);
    svr_.Post(".*", h);
    svr_.Put(".*", h);
    svr_.Patch(".*", h);
    svr_.Delete(".*", h);
    svr_.Options(".*", h);
    return svr_.listen_after_bind();
  }
  void stop() override { svr_.stop(); }

 private:
  httplib::Server svr_;
};

class Module : public Net {
 public:
  HttpResponse send(const HttpRequest& req) override {
    HttpResponse out;
    auto url = parseUrl(req.url);
    if (!url) {
      out.error = "unsupported URL: " + req.url;
      return out;
    }
    auto proxy = proxyFor(*url);
    std::string key = url->scheme + "://" + url->host + ":" + std::to_string(url->port);
    if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port);

    bool pooled = req.reuse && !req.onBody;
    std::unique_ptr<httplib::ClientImpl> c = pooled ? pool_.take(key) : nullptr;
    if (!c) {
      c = makeClient(*url);
      if (!c) {
        out.error = "could not make a TLS client";
        return out;
      }
      if (proxy) {
        c->set_proxy(proxy->host, proxy->port);
        if (!proxy->userinfo.empty()) {
          auto colon = proxy->userinfo.find(':');
          c->set_proxy_basic_auth(urlDecode(proxy->userinfo.substr(0, colon)),
                                  colon == std::string::npos ? "" : urlDecode(proxy->userinfo.substr(colon + 1)));
        }
      }
      c->set_keep_alive(pooled);
      c->set_socket_options([](socket_t sock) {
        closeOnExec(sock);
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
        int idle = 30;
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
      });
    }
    setTimeout(*c, &httplib::ClientImpl::set_connection_timeout, req.connectTimeout);
    setTimeout(*c, &httplib::ClientImpl::set_read_timeout, req.readTimeout);
    setTimeout(*c, &httplib::ClientImpl::set_write_timeout, 30);

    httplib::Request r;
    r.method = req.method;
    r.path = url->target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    if (req.body) {
      r.body = *req.body;
      if (!r.has_header("Content-Type")) r.headers.emplace("Content-Type", "application/octet-stream");
    }
    bool tooLarge = false;
    bool stopped = false;
    std::size_t received = 0;
    r.response_handler = [&](const httplib::Response& head) {
      out.status = head.status;
      for (const auto& [k, v] : head.headers) out.headers.emplace_back(k, v);
      if (req.onHead) req.onHead(head.status, out.headers);
      return true;
    };
    r.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      received += n;
      if (received > req.maxBody) {
        tooLarge = true;
        return false;
      }
      if (req.onBody) {
        if (!req.onBody(std::string_view(data, n))) {
          stopped = true;
          return false;
        }
        return true;
      }
      out.body.append(data, n);
      return true;
    };

    httplib::ClientImpl* raw = c.get();
    if (req.cancel) req.cancel->onCancel([raw] { raw->stop(); });
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool ok;
    bool timedOut;
    {
      Watchdog dog(req.timeout, [raw] { raw->stop(); });
      ok = c->send(r, res, err);
      timedOut = dog.fired();
    }
    if (req.cancel) req.cancel->clear();

    if (tooLarge) {
      out.error = "reply body larger than " + std::to_string(req.maxBody) + " bytes";
    } else if (req.cancel && req.cancel->cancelled()) {
      out.error = "canceled";
    } else if (timedOut) {
      out.error = "timeout";
    } else if (stopped) {
      out.error = "stopped";
    } else if (!ok) {
      out.error = describe(err, *c);
    }
    if (!out.ok()) {
      out.body.clear();
      return out;
    }
    if (out.status == 0) out.status = res.status;
    if (pooled) pool_.give(key, std::move(c));
    return out;
  }

  std::unique_ptr<HttpServer> server() override { return std::make_unique<Server>(); }

  std::string sha256(std::string_view data) override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(md), n);
  }

  std::string randomBytes(std::size_t n) override {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
    return out;
  }

 private:
  static std::unique_ptr<httplib::ClientImpl> makeClient(const Url& url) {
    if (url.scheme == "https") {
      auto c = std::make_unique<httplib::SSLClient>(url.host, url.port);
      if (!c->is_valid() || !c->ssl_context()) return nullptr;
      SSL_CTX_set_default_verify_paths(c->ssl_context());
      c->enable_server_certificate_verification(true);
      return c;
    }
    return std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }

  static std::string describe(httplib::Error err, httplib::ClientImpl&) {
    switch (err) {
      case httplib::Error::Connection: return "could not connect";
      case httplib::Error::BindIPAddress: return "could not bind the local address";
      case httplib::Error::Read: return "read failed or timed out";
      case httplib::Error::Write: return "write failed";
      case httplib::Error::ExceedRedirectCount: return "too many redirects";
      case httplib::Error::Canceled: return "canceled";
      case httplib::Error::SSLConnection: return "TLS connection failed";
      case httplib::Error::SSLLoadingCerts: return "could not load the trusted certificates";
      case httplib::Error::SSLServerVerification: return "TLS certificate check failed";
      case httplib::Error::UnsupportedMultipartBoundaryChars: return "bad multipart boundary";
      case httplib::Error::Compression: return "decompression failed";
      case httplib::Error::ConnectionTimeout: return "connection timed out";
      default: return "request failed";
    }
  }

  Pool pool_;
};

} // namespace
} // namespace crew

extern "C" crew::Net* kelvra_net_module() {
  static crew::Module* module = [] {
    // A peer that goes away must give a write error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return new crew::Module();
  }();
  return module;
}
