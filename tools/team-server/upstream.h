// The MCP endpoint behind the listen path: requests to it other than the
// event stream are passed, once their bearer token is checked, to an
// upstream MCP server that a test sets through the control API, so that a
// real MCP server answers the David tools.
#pragma once

#include "answer.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace teamserver {

class Upstream {
 public:
  // Control: {"upstream": "http://host:port/path"} sets it, null clears it.
  Answer configure(const json& body);
  json view();
  void reset();
  bool set();
  // The request passed on with its method, body, Accept, Content-Type,
  // Mcp-Session-Id and Mcp-Protocol-Version; the upstream's status, body,
  // Content-Type and Mcp-Session-Id come back. 502 when it cannot be reached.
  Answer forward(const httplib::Request& req);

 private:
  struct Target {
    std::string origin;  // "http://host:port"
    std::string path;
  };
  // A connection kept for the origin, or a new one; each serves one request
  // at a time.
  std::unique_ptr<httplib::Client> take(const std::string& origin);
  void give(const std::string& origin, std::unique_ptr<httplib::Client> client);

  std::mutex mu_;
  std::optional<Target> target_;
  std::string url_;
  std::vector<std::pair<std::string, std::unique_ptr<httplib::Client>>> idle_;
};

}  // namespace teamserver
