// The `connect-ai` command: writes this program's MCP server entry into the
// settings file of Cursor, Gemini CLI or Antigravity.
#pragma once

#include "json.h"
#include "result.h"

#include <string>

namespace crew {

// The settings file of the AI program, or empty for an unknown name.
std::string aiSettingsFile(const std::string& ai, const std::string& home);
Status connectLocalJSONAI(const std::string& ai, const std::string& home, const std::string& program);
// Merges the entry as mcpServers."kelvra-david" into the settings file.
Status installLocalMCP(const std::string& file, const OrderedJson& entry);

}  // namespace crew
