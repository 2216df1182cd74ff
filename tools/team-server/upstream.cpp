/*
 * Relays a request to the configured HTTP server and hands its answer back, reusing connections
 * between requests. configure changes target_ and url_ together, so view, set and forward agree on
 * whether there is an upstream. forward copies the target, takes a client, sends without holding
 * mu_, and gives the client back only after success. mu_ covers the target, the URL and the idle
 * list, and must not be held when calling a method that locks it itself.
 */
#include "upstream.h"

#include <chrono>

namespace teamserver {
namespace {

// Most idle connections kept: one per request that runs at once in the
// benchmarks, beyond that they are closed after use.
constexpr size_t kMaxIdle = 64;

// "http://host:port/path" split into its origin and path; nothing for
// anything else.
std::optional<std::pair<std::string, std::string>> splitUrl(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  // The search starts after the scheme's own slashes: h:80/a/b behind it gives the path /a/b,
  // while h:80 alone has no slash left and gets the path "/".
  size_t slash = url.find('/', scheme.size());
  std::string origin = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  if (origin.size() == scheme.size() || path.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
  return std::make_pair(origin, path);
}

}  // namespace

Answer Upstream::configure(const json& body) {
  if (!body.is_object() || !body.contains("upstream")) return errorAnswer(400, "upstream is required");
  const json& u = body["upstream"];
  std::lock_guard<std::mutex> g(mu_);
  if (u.is_null()) {
    target_.reset();
    url_.clear();
  } else {
    auto parts = u.is_string() ? splitUrl(u.get<std::string>()) : std::nullopt;
    // Returning before anything is assigned keeps the former target and its idle connections.
    if (!parts) return errorAnswer(400, "upstream must be an http URL or null");
    target_ = Target{parts->first, parts->second};
    url_ = u.get<std::string>();
  }
  idle_.clear();
  return jsonAnswer(200, json{{"upstream", url_.empty() ? json(nullptr) : json(url_)}});
}

json Upstream::view() {
  std::lock_guard<std::mutex> g(mu_);
  return json{{"upstream", url_.empty() ? json(nullptr) : json(url_)}};
}

void Upstream::reset() { configure(json{{"upstream", nullptr}}); }

bool Upstream::set() {
  std::lock_guard<std::mutex> g(mu_);
  return target_.has_value();
}

std::unique_ptr<httplib::Client> Upstream::take(const std::string& origin) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // From the back, so the connection given back last goes out first.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first != origin) continue;
      auto client = std::move(it->second);
      // base() of a reverse iterator is one element past the one it names; stepping on first makes
      // it point to the entry just emptied.
      idle_.erase(std::next(it).base());
      return client;
    }
  }
  auto client = std::make_unique<httplib::Client>(origin);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_connection_timeout(std::chrono::seconds(5));
  // A tool call may take its time; the relay in front waits up to 600 s.
  client->set_read_timeout(std::chrono::seconds(600));
  return client;
}

void Upstream::give(const std::string& origin, std::unique_ptr<httplib::Client> client) {
  std::lock_guard<std::mutex> g(mu_);
  // A connection to an upstream replaced meanwhile is dropped.
  if (!target_ || target_->origin != origin) return;
  // The front holds the connection given back longest ago.
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  idle_.emplace_back(origin, std::move(client));
}

Answer Upstream::forward(const httplib::Request& in) {
  Target target;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!target_) return jsonAnswer(404, json{{"detail", "Not Found"}});
    target = *target_;
  }
  httplib::Request req;
  req.method = in.method;
  req.path = target.path;
  // Headers outside this list, Authorization among them, are not copied.
  for (const char* name : {"Accept", "Content-Type", "Mcp-Session-Id", "Mcp-Protocol-Version"}) {
    if (in.has_header(name)) req.set_header(name, in.get_header_value(name));
  }
  req.body = in.body;
  auto client = take(target.origin);
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  // A client whose request failed is not given back; it is destroyed on return.
  if (!client->send(req, res, error)) {
    return jsonAnswer(502, json{{"detail", "Bad Gateway: " + httplib::to_string(error)}});
  }
  give(target.origin, std::move(client));
  Answer a;
  a.status = res.status;
  a.contentType = res.get_header_value("Content-Type");
  a.body = std::move(res.body);
  if (res.has_header("Mcp-Session-Id")) a.headers.emplace_back("Mcp-Session-Id", res.get_header_value("Mcp-Session-Id"));
  return a;
}

}  // namespace teamserver
