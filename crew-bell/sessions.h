// The chats the program knows: records of chats with David on
// (active/<pid>.json), running interrupts servers (sessions/<pid>), the Claude
// process above a hook, and the choice of the chat that receives now.
#pragma once

#include "json.h"
#include "state_file.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crew {

// A chat with David on, known by the process id of its Claude process.
struct ActiveChat {
  long pid = 0;
  std::string sessionId;
  std::string cwd;
  double activated = 0;
  double lastPrompt = 0;
  double selected = 0;
  std::map<std::string, double> david;  // team id -> last use

  // Its process lives and its last prompt lies within the idle window.
  bool live(double t) const;
  OrderedJson toJson() const;
  static std::optional<ActiveChat> fromJson(const Json& v);
};

// A running interrupts server.
struct RunningServer {
  double at = 0;
  long pid = 0;
};

std::string activeFile(long pid);
std::optional<ActiveChat> readActive(long pid);
void writeActive(const ActiveChat& rec);
bool live(const std::optional<ActiveChat>& rec, double t);
bool isActive(long pid);
// Records of living processes, oldest last prompt first; files of dead ones
// are removed on the way.
std::vector<ActiveChat> actives();
// Creates or refreshes a chat's record under the lock "active". The record
// (when there is one now) and whether the chat was newly turned on.
std::pair<std::optional<ActiveChat>, bool> touchSession(long pid, const std::string& cwd, bool turnOn,
                                                        const std::string& team, const std::string& sessionId,
                                                        bool selected);
// The chat that receives a notice now for the team (which may be empty); 0
// for none.
long chooseSession(const std::string& team);
// The same choice from state.json and the live chats (in the order of
// actives()).
long chooseAmong(const State& state, const std::vector<ActiveChat>& liveOnes, const std::string& team);
// The running interrupts servers, by start time and then pid.
std::vector<RunningServer> sessions();
// The Claude process above this process.
long sessionPid();
// The Claude process runs an interactive chat (not print mode).
bool interactive(long pid);
// The launcher script "run" beside the given executable.
std::string guardProgram(const std::string& executable);
// The last element of a chat's folder, or "a Claude session" without one.
std::string chatName(const std::string& cwd);

}  // namespace crew
