/*
 * Turns the bytes a hook receives into typed fields without ever failing: parseHook decodes them,
 * HookInput reads the outer object and ToolInput the nested arguments. Hooks can therefore use the
 * fields directly, but cannot tell a missing text from one of the wrong type.
 */
#include "hook_input.h"

#include "loose.h"

namespace crew {

namespace {

// An empty array gives a set but empty list, which stays distinct from an argument that was not
// given as a list.
std::optional<std::vector<std::string>> textList(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(looseText(e));
  return out;
}

}  // namespace

ToolInput ToolInput::fromJson(const Json& v) {
  ToolInput in;
  if (!v.is_object()) return in;
  in.team = stringOrEmpty(member(v, "team"));
  in.thread = stringOrEmpty(member(v, "thread"));
  in.action = stringOrEmpty(member(v, "action"));
  in.summary = stringOrEmpty(member(v, "summary"));
  in.what = stringOrEmpty(member(v, "what"));
  in.branch = stringOrEmpty(member(v, "branch"));
  in.to = textList(member(v, "to"));
  in.topics = textList(member(v, "topics"));
  in.paths = textList(member(v, "paths"));
  // Reads the same argument as summary above, by textIfSet's rule instead.
  in.question = textIfSet(member(v, "summary"));
  in.context = textIfSet(member(v, "context"));
  in.blocking = textIfSet(member(v, "blocking"));
  return in;
}

HookInput HookInput::fromJson(const Json& v) {
  HookInput in;
  if (!v.is_object()) return in;
  in.sessionId = stringOrEmpty(member(v, "session_id"));
  in.hookEventName = stringOrEmpty(member(v, "hook_event_name"));
  in.prompt = stringOrEmpty(member(v, "prompt"));
  in.cwd = stringOrEmpty(member(v, "cwd"));
  in.toolName = stringOrEmpty(member(v, "tool_name"));
  in.toolInput = ToolInput::fromJson(member(v, "tool_input"));
  in.toolResponse = member(v, "tool_response");
  const Json& stop = member(v, "stop_hook_active");
  // The type is tested first because get<bool> throws on other types; a text "true" or the number
  // 1 counts as false.
  in.stopHookActive = stop.is_boolean() && stop.get<bool>();
  return in;
}

HookInput parseHook(std::string_view bytes) {
  auto v = parseJSON(bytes);
  if (!v) return {};
  return HookInput::fromJson(*v);
}

}  // namespace crew
