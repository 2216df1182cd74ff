// Which code serves a network call: the program's own plain HTTP client and
// SHA-256, or the module with cpp-httplib and OpenSSL, loaded only then.
#include "digest.h"
#include "http_plain.h"
#include "net.h"

#include <dlfcn.h>
#include <unistd.h>

// Defined by the module; present here only when its code is linked in.
extern "C" crew::Net* kelvra_net_module() __attribute__((weak));

namespace crew {

namespace {

// Stands in when the module is missing, so callers get an error, not a crash.
class NoNet : public Net {
 public:
  explicit NoNet(std::string why) : why_(std::move(why)) {}
  HttpResponse send(const HttpRequest&) override {
    HttpResponse r;
    r.error = Status(ErrorCode::io, why_);
    return r;
  }
  std::unique_ptr<HttpServer> server() override { return nullptr; }
  std::string sha256(std::string_view) override { return {}; }
  std::string randomBytes(std::size_t) override { return {}; }

 private:
  std::string why_;
};

Net* loadModule() {
  if (kelvra_net_module) return kelvra_net_module();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string dir = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  for (const std::string& candidate : {dir + "/libkelvra-net.so", dir + "/../lib/kelvra-david/libkelvra-net.so"}) {
    void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    auto entry = reinterpret_cast<Net* (*)()>(::dlsym(h, "kelvra_net_module"));
    if (entry) return entry();
  }
  static NoNet missing("the network module libkelvra-net.so could not be loaded");
  return &missing;
}

Net& module() {
  static Net* m = loadModule();
  return *m;
}

class Dispatch : public Net {
 public:
  HttpResponse send(const HttpRequest& req) override {
    auto url = parseUrl(req.url);
    if (!url) {
      HttpResponse out;
      out.error = Status(ErrorCode::invalid, "unsupported URL: " + req.url);
      return out;
    }
    if (url->scheme == "http" && !proxyFor(*url)) return sendPlain(req, *url);
    return module().send(req);
  }
  std::unique_ptr<HttpServer> server() override { return module().server(); }
  std::string sha256(std::string_view data) override { return crew::sha256(data); }
  std::string randomBytes(std::size_t n) override { return module().randomBytes(n); }
};

}  // namespace

Net& net() {
  static Dispatch d;
  return d;
}

std::string token(std::size_t n) {
  std::string bytes = net().randomBytes(n);
  if (bytes.size() != n) return {};
  return base64url(bytes);
}

}  // namespace crew
