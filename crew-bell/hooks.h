// The hook commands an AI assistant runs at points of a chat: `prompt` when
// the person submits a prompt, `tool` after each tool call, `end` when the
// chat ends. Through them a chat is turned on for team messages and receives
// the messages that waited for it (the catch-up text).
#pragma once

#include "hook_input.h"
#include "notices.h"
#include "session_routes.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

inline constexpr std::size_t kHookInputLimit = 4194304;

// Reads at most 4 MiB of standard input.
HookInput readHook();
// The hook output line (newline included) giving the text to the AI; empty
// when the text is blank.
std::string hookOutput(const std::string& event, const std::string& text);
// Prints the hook output when the text has anything but white space; false
// when it could not be written whole.
bool outputBrief(const std::string& event, const std::string& text);
// The prompt addresses the team.
bool mentionsTeam(std::string_view prompt);

int promptHook();
int toolHook();
int endHook();
// The `brief` command.
int briefHook();

std::string toolActivity(const HookInput& in);
std::string claimLabel(const ToolInput& input);

// Holds the chat's share of pending.jsonl for it under the hold: the notes
// stay in the file until the taker drops them (handed over) or gives them
// back.
std::vector<Notice> selectChatPending(const std::string& provider, const std::string& session, long pid,
                                      const Hold& hold);
struct CatchUp {
  std::string text;
  std::vector<std::string> delivered;  // ids to report once the text is out
  bool held = false;                   // notes of pending.jsonl are held
};
CatchUp catchUpFor(const ChatReceiver& chat, bool fresh, const Hold& hold);

// What a hook holds for its chat while it works out its text.
struct Handing {
  Hold hold;
  bool pending = false;  // lines of pending.jsonl are held
  bool answers = false;  // work answers are held
  std::vector<std::string> delivered;

  void giveBack() const;
};
// A hook stopped while it holds something gives it all back at once (by the
// token, whatever it got to hold so far).
void giveBackOnStop(const Hold& hold);
// Runs write, which prints the hook's output and answers whether it was
// written whole; only then does what was held count as delivered. Otherwise
// it is given back for the next hook.
void handOver(const std::function<bool()>& write, const Handing& h);

}  // namespace crew
