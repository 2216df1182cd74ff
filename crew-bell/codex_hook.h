// The hook command Codex runs for its hook events (`codex-hook`): it keeps
// track of the Codex chat in work-answers.json, remembers the threads and
// questions of its David tool calls, gives it the team brief, its waiting
// work answers and its share of pending notices, and at a Stop may keep
// Codex working on them. Codex chats are known by their session id alone.
#pragma once

#include "hook_input.h"
#include "hooks.h"

#include <functional>
#include <string>

namespace crew {

// The `codex-hook` command; always 0.
int runCodexHook();

// The hook for one input. print gets the output line and answers whether it
// was written whole. standalone: the process runs this hook alone, so a stop
// signal ends it, once what the hook holds is given back.
void codexHook(const HookInput& in, const std::function<bool(const std::string&)>& print, bool standalone);

// The work answers and catch-up text waiting for a Codex chat, waiting for
// them up to longestWait seconds, polling every 100 ms. What it takes is held
// under the hold of h (and recorded there) until h is handed over.
std::string codexChatContext(const std::string& provider, const std::string& session, long pid, double longestWait,
                             Handing& h);

}  // namespace crew
