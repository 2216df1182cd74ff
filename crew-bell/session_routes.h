// Chat routes: which AI chat receives a thread's notices. A thread stays with
// the chat that recently worked on it; otherwise a pinned chat; otherwise the
// best live chat, Claude and Codex chats alike.
#pragma once

#include "hook_input.h"
#include "json.h"
#include "sessions.h"
#include "state_file.h"
#include "work_answers.h"

#include <map>
#include <string>
#include <vector>

namespace crew {

struct ChatReceiver {
  std::string provider;  // "claude" or "codex"; empty for none
  std::string session;
  long pid = 0;
};

struct CodexChat {
  std::string id;
  double active = 0, joined = 0, selected = 0;
  std::string team;
  bool closed = false;
};

// One snapshot of everything the choice needs.
struct ChatRoutes {
  std::vector<ActiveChat> chats;
  std::vector<CodexChat> sessions;
  std::map<std::string, ThreadRoute> threads;  // by thread id
  long pinned = 0;
  bool off = false;
  double now = 0;

  ChatReceiver receiver(const std::string& thread, const std::string& team) const;
  // Every chat that receiver() can answer for some thread and team, without
  // knowing the threads and teams: lets a chat that can receive nothing skip
  // reading what waits.
  std::vector<ChatReceiver> possibleReceivers() const;
  // The chat, when it can receive now.
  std::optional<ChatReceiver> reachable(const std::string& provider, const std::string& session, long pid) const;
};

bool isDavidTool(const std::string& toolName);
void rememberThread(const std::string& provider, const HookInput& hookInput);
void bindThread(const std::string& thread, const std::string& provider, const std::string& session, long pid,
                bool force);
struct ThreadBinding {
  std::string thread, provider, session;
};
// Several bindings in one save.
void bindThreads(const std::vector<ThreadBinding>& bindings, bool force);
ChatRoutes receivingChats(const State& state);
// The parts of a snapshot, for a caller that keeps one between looks: the
// live Claude chats at a time, and the Codex chats and thread bindings of the
// work-answer record (which replace those the snapshot held).
std::vector<ActiveChat> liveChats(double t);
void routesFromRecord(ChatRoutes& routes, const WorkAnswersFile& record);

}  // namespace crew
