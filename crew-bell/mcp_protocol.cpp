/*
 * Builds the common part of the `initialize` answer and reads the messages line by line.
 */
#include "mcp_protocol.h"

#include "settings.h"

#include <sys/types.h>
#include <cstdlib>

namespace crew {

OrderedJson initializeResult(const std::string& requestedVersion) {
  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = requestedVersion.empty() ? "2025-06-18" : requestedVersion;
  result["capabilities"] = OrderedJson{{"tools", OrderedJson::object()}};
  OrderedJson info = OrderedJson::object();
  info["name"] = kProgramName;
  info["version"] = kVersion;
  result["serverInfo"] = std::move(info);
  return result;
}

bool readLine(std::FILE* in, std::string& line) {
  char* buf = nullptr;
  std::size_t cap = 0;
  // getline allocates the buffer itself, so it is freed on both paths, the failed one included. A
  // last line without a newline still counts as a line.
  ssize_t n = ::getline(&buf, &cap, in);
  if (n < 0) {
    std::free(buf);
    line.clear();
    return false;
  }
  line.assign(buf, static_cast<std::size_t>(n));
  std::free(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

}  // namespace crew
