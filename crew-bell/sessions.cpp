/*
 * Keeps one small JSON file per Claude process that receives notices, and picks among those chats.
 * touchSession() creates or refreshes a record under a lock, actives() reads them back ordered by
 * last prompt and deletes the files of ended processes, and chooseAmong() relies on that order for
 * its last resort. A chat counts as live while its process runs and its last prompt is younger
 * than the idle limit. The rest lists the running servers from a folder of their own and works out
 * which process a session belongs to and how to name it.
 */
#include "sessions.h"

#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace crew {

namespace {

// A whole number of a JSON value that a strict decoder would accept as an
// integer field.
std::optional<long> strictInteger(const Json& v) {
  // Both 12 and 12.0 give 12, while 12.5 does not survive the round trip through long and gives
  // nothing.
  if (v.is_number_integer()) return static_cast<long>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long>(d))) return static_cast<long>(d);
  }
  return std::nullopt;
}

// The number in front of the suffix: "123.json" with ".json" gives 123. A name that is only the
// suffix, or has something other than a number before it, gives nothing.
std::optional<long> decimalName(const std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  auto n = parseInt(std::string_view(name).substr(0, name.size() - suffix.size()));
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

// The entries of a folder; none when it cannot be read.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace

// Both halves are needed: a process can outlast its use, and a recent prompt says nothing about a
// process that has since ended.
bool ActiveChat::live(double t) const { return alive(pid) && t - lastPrompt < settings().idleSeconds; }

// Empty texts, a zero selection time and an empty team map are left out; fromJson() takes a
// missing field as its default, so they read back the same.
OrderedJson ActiveChat::toJson() const {
  OrderedJson o = OrderedJson::object();
  o["pid"] = pid;
  if (!sessionId.empty()) o["session_id"] = sessionId;
  if (!cwd.empty()) o["cwd"] = cwd;
  o["activated"] = activated;
  o["last_prompt"] = lastPrompt;
  if (selected != 0) o["selected"] = selected;
  if (!david.empty()) {
    OrderedJson teams = OrderedJson::object();
    for (const auto& [team, at] : david) teams[team] = at;
    o["david"] = teams;
  }
  return o;
}

// A null field keeps its default, but one of the wrong type rejects the whole record, so a caller
// never gets a half-read chat. Within the team map a null entry is skipped, and any other entry
// that is not a number rejects the record too.
std::optional<ActiveChat> ActiveChat::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ActiveChat a;
  auto num = [&](const char* key, double& out) {
    const Json& m = member(v, key);
    if (m.is_null()) return true;
    if (!m.is_number()) return false;
    out = m.get<double>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    const Json& m = member(v, key);
    if (m.is_null()) return true;
    if (!m.is_string()) return false;
    out = m.get<std::string>();
    return true;
  };
  const Json& pid = member(v, "pid");
  if (!pid.is_null()) {
    auto p = strictInteger(pid);
    if (!p) return std::nullopt;
    a.pid = *p;
  }
  if (!text("session_id", a.sessionId) || !text("cwd", a.cwd) || !num("activated", a.activated) ||
      !num("last_prompt", a.lastPrompt) || !num("selected", a.selected)) {
    return std::nullopt;
  }
  const Json& david = member(v, "david");
  if (!david.is_null()) {
    if (!david.is_object()) return std::nullopt;
    for (auto it = david.begin(); it != david.end(); ++it) {
      if (it.value().is_null()) continue;
      if (!it.value().is_number()) return std::nullopt;
      a.david[it.key()] = it.value().get<double>();
    }
  }
  return a;
}

std::string activeFile(long pid) { return path("active", std::to_string(pid) + ".json"); }

std::optional<ActiveChat> readActive(long pid) {
  auto bytes = readFile(activeFile(pid));
  if (!bytes) return std::nullopt;
  auto v = parseJSON(*bytes);
  if (!v) return std::nullopt;
  auto rec = ActiveChat::fromJson(*v);
  // The pid inside must match the one in the file's name, otherwise the record counts as absent.
  if (!rec || rec->pid != pid) return std::nullopt;
  return rec;
}

// A failed save is only logged; touchSession() still answers with the record it meant to store.
void writeActive(const ActiveChat& rec) {
  Status err = writeJSONFile(activeFile(rec.pid), rec.toJson());
  if (err.failed()) logf("could not save the active session: %s", err.message().c_str());
}

bool live(const std::optional<ActiveChat>& rec, double t) { return rec && rec->live(t); }

bool isActive(long pid) { return live(readActive(pid), now()); }

// Reading also tidies up: the file of an ended process is deleted, while an unreadable record of a
// running one is skipped and left in place. Folder order is arbitrary, so the result is sorted
// with the oldest prompt first and the latest last.
std::vector<ActiveChat> actives() {
  std::vector<ActiveChat> out;
  for (const auto& name : listDir(path("active"))) {
    auto pid = decimalName(name, ".json");
    if (!pid) continue;
    if (alive(*pid)) {
      if (auto rec = readActive(*pid)) out.push_back(std::move(*rec));
    } else {
      ::unlink(path("active", name).c_str());
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ActiveChat& a, const ActiveChat& b) { return a.lastPrompt < b.lastPrompt; });
  return out;
}

// Notes a sign of life from a chat and returns its record, with true when the chat was not live
// before. Without turnOn a chat that has no record stays unrecorded and the answer is empty, but
// an existing idle record is revived either way. Reading and writing share one lock, so that two
// calls at once cannot overwrite each other's changes.
std::pair<std::optional<ActiveChat>, bool> touchSession(long pid, const std::string& cwd, bool turnOn,
                                                        const std::string& team, const std::string& sessionId,
                                                        bool selected) {
  std::pair<std::optional<ActiveChat>, bool> answer{std::nullopt, false};
  locked("active", [&] {
    auto rec = readActive(pid);
    // Another session id under the same pid means a different chat now runs in that process, so
    // the old times and teams must not carry over. If either id is empty, the record is kept.
    if (rec && !sessionId.empty() && !rec->sessionId.empty() && rec->sessionId != sessionId) {
      rec.reset();
    }
    double t = now();
    if (!rec) {
      if (!turnOn) return;
      rec = ActiveChat{};
      rec->pid = pid;
      rec->activated = t;
    }
    // Has to be worked out before lastPrompt is renewed, since live() judges by it and would then
    // find the chat live each time.
    bool newlyOn = !rec->live(t);
    if (newlyOn) rec->activated = t;
    rec->lastPrompt = t;
    if (selected) rec->selected = t;
    if (!sessionId.empty()) rec->sessionId = sessionId;
    if (!cwd.empty()) rec->cwd = cwd;
    // A team's time is set when the chat first meets it and afterwards moves only on a selection,
    // so ordinary prompts do not shift which chat chooseAmong() prefers for the team.
    if (!team.empty() && (selected || !rec->david.count(team))) rec->david[team] = t;
    writeActive(*rec);
    answer = {rec, newlyOn};
  });
  return answer;
}

long chooseSession(const std::string& team) {
  State state = readState();
  if (!state.receiving()) return 0;
  double t = now();
  std::vector<ActiveChat> liveOnes;
  for (auto& a : actives()) {
    if (a.live(t)) liveOnes.push_back(std::move(a));
  }
  return chooseAmong(state, liveOnes, team);
}

// Returns the pid of the chosen chat, or 0 for none. A pinned chat that is not in the list is
// passed over and the choice goes on. The list must be ordered by last prompt, oldest first, as
// actives() gives it.
long chooseAmong(const State& state, const std::vector<ActiveChat>& liveOnes, const std::string& team) {
  if (!state.receiving()) return 0;
  if (state.receiver() > 0) {
    for (const auto& a : liveOnes) {
      if (a.pid == state.receiver()) return a.pid;
    }
  }
  if (!team.empty()) {
    long best = 0;
    double bestAt = 0;
    for (const auto& a : liveOnes) {
      auto it = a.david.find(team);
      // The chat with the latest time for the team wins, even over one prompted more recently:
      // with team times 40 and 70, the second is taken. Equal times keep the earlier in the list.
      if (it != a.david.end() && it->second > bestAt) {
        best = a.pid;
        bestAt = it->second;
      }
    }
    if (best) return best;
  }
  // No chat knows the team, so the one prompted last gets it.
  return liveOnes.empty() ? 0 : liveOnes.back().pid;
}

// Each file is named by a pid and holds a time as text; an empty file counts as time 0, and one
// with other text is skipped. Files of ended processes are deleted on the way. Equal times are
// ordered by pid, so the result does not depend on folder order.
std::vector<RunningServer> sessions() {
  std::vector<RunningServer> out;
  for (const auto& name : listDir(path("sessions"))) {
    auto pid = parseInt(name);
    if (!pid) continue;
    std::string file = path("sessions", name);
    if (!alive(*pid)) {
      ::unlink(file.c_str());
      continue;
    }
    auto text = readFile(file);
    if (!text) continue;
    auto t = trimSpace(*text);
    double at = 0;
    if (!t.empty()) {
      auto d = parseDouble(t);
      if (!d) continue;
      at = *d;
    }
    out.push_back({at, static_cast<long>(*pid)});
  }
  std::sort(out.begin(), out.end(),
            [](const RunningServer& a, const RunningServer& b) { return a.at != b.at ? a.at < b.at : a.pid < b.pid; });
  return out;
}

// A number in the environment variable decides at once. Otherwise the search climbs from the
// parent process through at most six ancestors, stopping before pid 1, until a command contains
// "claude" in any letter case. If none does, the direct parent is the answer.
long sessionPid() {
  if (const char* s = std::getenv("KELVRA_DAVID_SESSION")) {
    if (auto n = parseInt(s)) return static_cast<long>(*n);
  }
  long pid = static_cast<long>(::getppid());
  for (int i = 0; i < 6 && pid > 1; ++i) {
    std::string out = ps(pid, "ppid=,comm=");
    std::vector<std::string> fields;
    std::size_t p = 0;
    while (p < out.size()) {
      while (p < out.size() && std::isspace(static_cast<unsigned char>(out[p]))) ++p;
      std::size_t e = p;
      while (e < out.size() && !std::isspace(static_cast<unsigned char>(out[e]))) ++e;
      if (e > p) fields.push_back(out.substr(p, e - p));
      p = e;
    }
    if (fields.empty()) break;
    std::string command;
    // The first field is the parent's pid and the rest the command, which may itself contain
    // spaces: "812 /opt/My Tools/claude" yields parent 812 and the command "/opt/My Tools/claude".
    for (std::size_t k = 1; k < fields.size(); ++k) {
      if (k > 1) command += ' ';
      command += fields[k];
    }
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (command.find("claude") != std::string::npos) return pid;
    auto parent = parseInt(fields[0]);
    if (!parent) break;
    pid = static_cast<long>(*parent);
  }
  return static_cast<long>(::getppid());
}

// False when the process was started with -p or --print as a word of its own, so "--port" does not
// count. A nonempty environment variable answers true without looking at the process, and so does
// an empty argument list.
bool interactive(long pid) {
  if (const char* s = std::getenv("KELVRA_DAVID_SESSION"); s && *s) return true;
  std::string args = ps(pid, "args=");
  std::size_t p = 0;
  while (p < args.size()) {
    while (p < args.size() && std::isspace(static_cast<unsigned char>(args[p]))) ++p;
    std::size_t e = p;
    while (e < args.size() && !std::isspace(static_cast<unsigned char>(args[e]))) ++e;
    std::string_view word(args.data() + p, e - p);
    if (word == "-p" || word == "--print") return false;
    p = e;
  }
  return true;
}

// The path of "run" in the executable's own folder: "/opt/bell/hub" gives "/opt/bell/run". A bare
// name is taken from the current folder, and for "/hub" the empty folder part becomes the root.
std::string guardProgram(const std::string& executable) {
  auto slash = executable.rfind('/');
  std::string dir = slash == std::string::npos ? "." : executable.substr(0, slash);
  if (dir.empty()) dir = "/";
  return cleanPath(dir + "/run");
}

// The last part of the cleaned folder path, so "/home/work/shop" shows as "shop". The root has no
// last part and is shown as "/".
std::string chatName(const std::string& cwd) {
  if (cwd.empty()) return "a Claude session";
  std::string c = cleanPath(cwd);
  auto slash = c.rfind('/');
  std::string last = slash == std::string::npos ? c : c.substr(slash + 1);
  return last.empty() ? "/" : last;
}

}  // namespace crew
