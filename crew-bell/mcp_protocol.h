// What every MCP server of the program speaks alike over standard input and
// output: one JSON-RPC message per line, and the `initialize` answer.
#pragma once

#include "json.h"

#include <cstdio>
#include <string>

namespace crew {

// The result of `initialize` without instructions: the asked protocol
// version (or the default), tool capabilities and the server information.
OrderedJson initializeResult(const std::string& requestedVersion);
// Reads one line of any length; false at the end of input with nothing read.
bool readLine(std::FILE* in, std::string& line);

}  // namespace crew
