// Hosts other than Claude Code (Cursor, Grok CLI) that load the same plug-in:
// there the Claude hooks do nothing and the interrupts server, or a second
// copy of the David relay, gives minimal "idle" MCP answers.
#pragma once

#include "json.h"

#include <cstdio>
#include <optional>
#include <string>

namespace crew {

bool foreignHook();
// For the Claude hook commands under another host: reads standard input to
// its end and answers true (the program then ends with nothing printed).
bool skipForeignHook(const std::string& command);
std::string clientName(const std::string& firstMessage);
bool foreignClient(const std::string& firstMessage);
// The idle answer to one line, or nothing.
std::optional<std::string> idleReply(const std::string& line);
// Answers the first line and every following line of the input idly.
void idleMCP(std::FILE* in, const std::string& firstLine, std::FILE* out);
bool cursorHasDavid(const std::string& path);
bool pluginDavidCopy(const std::string& firstMessage);

}  // namespace crew
