/*
 * Decides from the environment and the client's first MCP message whether a host other than Claude
 * Code is running the program, and gives such a host harmless answers. Hook commands are settled
 * by environment variables alone; MCP servers also look at the client's name, and for a second
 * relay at the host's own configuration. idleMCP then carries the conversation, passing each line
 * through idleReply.
 */
#include "foreign_host.h"

#include "loose.h"
#include "mcp_protocol.h"
#include "platform.h"
#include "settings.h"

#include <cctype>
#include <cstdlib>

namespace crew {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool foreignHook() { return envSet("GROK_HOOK_EVENT") || envSet("CURSOR_VERSION"); }

// Both refusals come before the first read, so a caller that gets false still finds standard input
// untouched.
bool skipForeignHook(const std::string& command) {
  if (command != "end" && command != "tool" && command != "wake" && command != "brief" && command != "prompt") {
    return false;
  }
  if (!foreignHook()) return false;
  char buf[65536];
  // The bytes are thrown away; reading to the end lets the host finish writing its payload instead
  // of meeting a closed pipe.
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return true;
}

// Lower-cased so that the searches for a host's name ignore case; a message that does not parse
// gives an empty name.
std::string clientName(const std::string& firstMessage) {
  auto v = parseJSON(firstMessage);
  if (!v) return {};
  return lowerAscii(stringOrEmpty(member(member(member(*v, "params"), "clientInfo"), "name")));
}

bool foreignClient(const std::string& firstMessage) {
  std::string name = clientName(firstMessage);
  // Claude in the name wins over everything after it, even when GROK_SESSION_ID is set in the
  // environment. With an empty name that variable alone decides.
  if (name.find("claude") != std::string::npos) return false;
  return name.find("cursor") != std::string::npos || name.find("grok") != std::string::npos ||
         envSet("GROK_SESSION_ID");
}

std::optional<std::string> idleReply(const std::string& line) {
  std::string_view t = trimSpace(line);
  if (t.empty()) return std::nullopt;
  // Exact numbers, so that the id is answered as the same text; nothing
  // else of the message is read as a number.
  auto msg = parseJSON(t, true);
  if (!msg || !msg->is_object()) return std::nullopt;
  const Json& id = member(*msg, "id");
  const Json& m = member(*msg, "method");
  const Json& params = member(*msg, "params");
  const Json& pv = member(params, "protocolVersion");
  // A message without an id is a notification and must get no answer. A method, params or
  // protocolVersion of the wrong type is met with silence too.
  if (id.is_null() || (!m.is_null() && !m.is_string()) || (!params.is_null() && !params.is_object()) ||
      (!pv.is_null() && !pv.is_string())) {
    return std::nullopt;
  }
  std::string method = stringOrEmpty(member(*msg, "method"));
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = toOrdered(id);
  if (method == "ping") {
    out["result"] = OrderedJson::object();
  } else if (method == "initialize") {
    out["result"] = initializeResult(stringOrEmpty(member(member(*msg, "params"), "protocolVersion")));
  } else if (method == "tools/list") {
    out["result"] = OrderedJson{{"tools", OrderedJson::array()}};
  } else {
    OrderedJson error = OrderedJson::object();
    // The JSON-RPC code for an unknown method; a request that names no method ends here as well.
    error["code"] = -32601;
    error["message"] = "Kelvra David interrupts work in Claude Code only";
    out["error"] = std::move(error);
  }
  auto text = encodeJSON(out);
  if (!text) return std::nullopt;
  return *text;
}

void idleMCP(std::FILE* in, const std::string& firstLine, std::FILE* out) {
  auto answer = [&](const std::string& line) {
    if (auto reply = idleReply(line)) {
      std::fputs((*reply + "\n").c_str(), out);
      // The client waits for each answer, which could otherwise sit in the stream's buffer.
      std::fflush(out);
    }
  };
  answer(firstLine);
  std::string line;
  // An int, since a char could not tell EOF from the byte 0xFF.
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') {
      answer(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  // The input may end without a newline after its last message.
  if (!line.empty()) answer(line);
}

// Only the presence of the key counts, not its value; a file that cannot be read or parsed counts
// as no.
bool cursorHasDavid(const std::string& p) {
  auto text = readFile(p);
  if (!text) return false;
  auto v = parseObject(*text);
  if (!v) return false;
  const Json& servers = member(*v, "mcpServers");
  return servers.is_object() && servers.contains("kelvra-david");
}

bool pluginDavidCopy(const std::string& firstMessage) {
  const char* plugin = std::getenv("KELVRA_DAVID_PLUGIN");
  if (!plugin || std::string_view(plugin) != "1" || !foreignClient(firstMessage)) return false;
  std::string home = homeDir();
  if (home.empty()) return false;
  if (clientName(firstMessage).find("cursor") != std::string::npos) {
    return cursorHasDavid(home + "/.cursor/mcp.json");
  }
  auto toml = readFile(home + "/.grok/config.toml");
  return toml && toml->find("[mcp_servers.kelvra-teams]") != std::string::npos;
}

}  // namespace crew
