// `serve`: the interrupts MCP server a Claude chat runs for its whole life,
// JSON-RPC 2.0 over standard input and output, with the one tool crew_bell.
#pragma once

#include "json.h"

#include <cstdio>
#include <functional>
#include <string>

namespace crew {

// The crew_bell tool's schema.
const OrderedJson& toolSchema();
const std::string& serverInstructions();

// The answer to one message, or nothing (a notification, or not a request).
// A message read with exact numbers gets its id back as the same JSON text.
// `tool` runs a crew_bell call.
std::optional<std::string> handleMessage(const Json& message, const std::function<std::string(const Json&)>& tool);
// Runs one crew_bell action for the chat of this Claude process.
std::string crewBell(const Json& arguments, long claudePid);
// The server until its input ends.
int serve();

}  // namespace crew
