// What an AI assistant hands a hook command on its standard input: a JSON
// object about the chat and, for a tool hook, the tool call.
#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// The arguments of the tool call, as the hooks read them.
struct ToolInput {
  // Texts; arguments of other types read as empty.
  std::string team, thread, action, summary, what, branch;
  // Lists, their entries as text; unset when the argument is no list.
  std::optional<std::vector<std::string>> to, topics, paths;
  // Set texts, for a question remembered for its answer.
  std::string question, context, blocking;

  // Anything but an object reads as no arguments.
  static ToolInput fromJson(const Json& v);
};

struct HookInput {
  // Texts; fields of other types read as empty.
  std::string sessionId, hookEventName, prompt, cwd, toolName;
  ToolInput toolInput;
  // The tool's reply as it came: the David tools' record is found inside it.
  Json toolResponse;
  bool stopHookActive = false;

  // Fields of the wrong type, or of a value that is no object, stay empty.
  static HookInput fromJson(const Json& v);
};

// Decodes hook input bytes; input that is not a JSON object reads as empty.
HookInput parseHook(std::string_view bytes);

}  // namespace crew
