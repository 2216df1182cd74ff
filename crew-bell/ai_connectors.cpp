/*
 * Registers a local program as the "kelvra-david" server in the JSON settings of an AI tool.
 * connectLocalJSONAI picks the file and builds the entry, then installLocalMCP merges it into what
 * the file already holds and replaces the contents. Reading and parsing come before any write, so
 * an unreadable or malformed file is reported and left as it was.
 */
#include "ai_connectors.h"

#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace crew {

namespace {

std::string lastElement(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The path with symbolic links of its last element followed, so that a
// settings file kept as a link is written through to its target.
std::string throughLinks(std::string p) {
  // The limit ends a loop of links; the path reached after 40 hops is then returned as it stands.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    std::string target(buf, static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: "/h/.cursor/mcp.json" pointing to
    // "../dots/mcp.json" gives "/h/.cursor/../dots/mcp.json" before cleaning.
    if (target.front() != '/') target = p.substr(0, p.rfind('/') + 1) + target;
    p = cleanPath(target);
  }
  return p;
}

// Creates each parent before its child: "/a/b" makes "/a", then "/a/b". Results are ignored, since
// mkdir also fails for folders that already exist.
void makeFolders(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
}

// The object with its members in the order of their names.
OrderedJson sortedMembers(const OrderedJson& obj) {
  std::vector<std::string> names;
  for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  OrderedJson out = OrderedJson::object();
  for (const auto& n : names) out[n] = obj.at(n);
  return out;
}

}  // namespace

// An unknown name gives an empty path, which connectLocalJSONAI turns into an error. An empty
// GEMINI_CLI_HOME counts as unset.
std::string aiSettingsFile(const std::string& ai, const std::string& home) {
  if (ai == "cursor") return home + "/.cursor/mcp.json";
  if (ai == "gemini") {
    const char* g = std::getenv("GEMINI_CLI_HOME");
    return std::string(g && *g ? g : home.c_str()) + "/.gemini/settings.json";
  }
  if (ai == "antigravity") return home + "/.gemini/config/mcp_config.json";
  return {};
}

Status connectLocalJSONAI(const std::string& ai, const std::string& home, const std::string& program) {
  std::string file = aiSettingsFile(ai, home);
  if (file.empty()) return Status(ErrorCode::invalid, "Choose Gemini CLI, Antigravity or Cursor.");
  OrderedJson entry = OrderedJson::object();
  entry["args"] = OrderedJson::array({"david"});
  entry["command"] = program;
  if (ai == "cursor") entry["type"] = "stdio";
  return installLocalMCP(file, entry);
}

Status installLocalMCP(const std::string& file, const OrderedJson& entry) {
  std::string target = throughLinks(file);
  std::string name = lastElement(file);
  OrderedJson top = OrderedJson::object();
  auto text = readFile(target);
  if (!text) {
    // Only a missing file may start from an empty object; going on after another read error could
    // replace settings that exist. errno must be tested before another call changes it.
    if (errno != ENOENT) return Status(ErrorCode::io, "read " + file + ": " + errnoText(errno));
  } else {
    // Numbers keep their text and members their order.
    auto parsed = parseOrdered(*text, true);
    if (!parsed || !parsed->is_object()) return Status(ErrorCode::parse, name + " must contain a JSON object");
    top = std::move(*parsed);
  }
  OrderedJson servers = OrderedJson::object();
  if (top.contains("mcpServers")) {
    if (!top["mcpServers"].is_object()) {
      return Status(ErrorCode::parse, "mcpServers in " + name + " must contain a JSON object");
    }
    servers = top["mcpServers"];
  }
  auto encoded = encodeJSON(sortedMembers(entry));
  if (!encoded) return Status(ErrorCode::invalid, "the entry cannot be written");
  // An identical entry ends here without a write. The stored entry is compared in its own member
  // order, so one with "command" before "args" is rewritten even if the values match.
  if (servers.contains("kelvra-david") && encodeJSON(servers["kelvra-david"]) == encoded) return {};
  servers["kelvra-david"] = OrderedJson::parse(*encoded);
  top["mcpServers"] = sortedMembers(servers);
  // Sorting covers the top level, the server list and the new entry; objects nested deeper keep
  // their order.
  auto out = encodeIndented(sortedMembers(top), "  ");
  if (!out) return Status(ErrorCode::invalid, "the settings cannot be written");
  // Uses the link's target, since that is the file being written.
  makeFolders(target.substr(0, target.rfind('/')));
  return replaceFileContents(target, *out + "\n");
}

}  // namespace crew
