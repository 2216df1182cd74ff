#include "codex_launcher.h"

#include "codex_delivery.h"
#include "codex_pipe.h"
#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <map>

extern char** environ;

namespace crew {

namespace {

// Relative paths of the Codex executable inside a Codex resources folder, by
// operating system. A system without a row of its own (this one) uses the
// "darwin" row.
const std::vector<std::string>& candidateRow() {
  static const std::vector<std::string> row = [] {
    const std::map<std::string, std::vector<std::string>> table = {
        {"darwin", {"codex-cli/CodexCLI.app/Contents/MacOS/codex", "codex-cli/bin/codex", "codex"}},
        {"windows", {"codex-cli/bin/codex.exe", "codex-cli/codex.exe", "codex.exe"}},
    };
    auto it = table.find("linux");
    return it == table.end() ? table.at("darwin") : it->second;
  }();
  return row;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out = r;
  std::free(r);
  return out;
}

std::string lastElement(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<std::string> codexCandidates() {
  std::vector<std::string> out;
  const auto& row = candidateRow();
  if (std::string resources = envTrimmed("CODEX_ELECTRON_RESOURCES_PATH"); !resources.empty()) {
    for (const auto& rel : row) out.push_back(cleanPath(resources + "/" + rel));
  }
  if (auto rec = readJSON("codex-binary.json")) {
    if (std::string stored = textIfSet(member(*rec, "path")); !stored.empty()) out.push_back(stored);
  }
  std::vector<std::string> apps = {"/Applications/ChatGPT.app", "/Applications/Codex.app"};
  if (std::string home = homeDir(); !home.empty()) {
    apps.push_back(cleanPath(home + "/Applications/ChatGPT.app"));
    apps.push_back(cleanPath(home + "/Applications/Codex.app"));
  }
  for (const auto& app : apps) {
    for (const auto& rel : row) out.push_back(app + "/Contents/Resources/" + rel);
  }
  return out;
}

bool usableCodex(const std::string& p, const std::string& own) {
  if (p.empty() || p[0] != '/') return false;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  std::string real = realPath(p);
  if (real.empty()) return false;
  if (own.empty()) return true;
  // The launcher must not start itself, through a link or a copy.
  std::string ownReal = realPath(own);
  if (!ownReal.empty() && lowerAscii(real) == lowerAscii(ownReal)) return false;
  // Lower-cased before the suffix goes, so that "Ombrel-Codex.EXE" is
  // known as the launcher too.
  std::string name = lowerAscii(lastElement(real));
  if (endsWith(name, ".exe")) name.resize(name.size() - 4);
  return name != "ombrel-codex";
}

FoundCodex originalCodex() {
  std::string own = ownExecutable();
  if (std::string given = envTrimmed("OMBREL_CODEX_BINARY"); !given.empty()) {
    if (usableCodex(given, own)) {
      auto rec = readJSON("codex-binary.json");
      if (textIfSet(rec ? member(*rec, "path") : Json()) != given) {
        prepare();
        // Silent on failure: the path is only a hint for later starts.
        (void)writeJSONFile(path("codex-binary.json"), Json{{"path", given}});
      }
    }
    // Used even when it does not work: running it says why.
    return FoundCodex{given, true};
  }
  for (const auto& c : codexCandidates()) {
    if (usableCodex(c, own)) return FoundCodex{c, false};
  }
  return {};
}

int runCodexLauncher(const std::vector<std::string>& args) {
  FoundCodex found = originalCodex();
  // Only the path the app handed over may get the bridge.
  return runCodexBridge(found.path, found.fromVariable, args);
}

int runCodexBridge(const std::string& p, bool allowed, const std::vector<std::string>& args) {
  if (p.empty() || p[0] != '/') {
    std::fputs("Ombrel could not find the Codex executable. Open Codex from Ombrel again.\n", stderr);
    return 2;
  }
  std::string real = realPath(p), own = ownExecutable();
  if (!real.empty() && !own.empty() && lowerAscii(real) == lowerAscii(own)) {
    std::fputs("Ombrel cannot use its own launcher as the Codex executable.\n", stderr);
    return 2;
  }
  bool bridge = allowed && codexStdioServer(args);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    if (entry.rfind("CODEX_CLI_PATH=", 0) == 0) continue;
    if (bridge && entry.rfind("OMBREL_CODEX_DESKTOP_BRIDGE=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.push_back("CODEX_CLI_PATH=" + p);
  // The Codex hook then leaves Stop events to the bridge.
  if (bridge) env.push_back("OMBREL_CODEX_DESKTOP_BRIDGE=1");
  CodexRun run = runCodexProcess(p, args, env, bridge, deliverWhileIdle);
  if (run.error.failed()) {
    std::fprintf(stderr, "Ombrel could not run Codex: %s\n", run.error.message().c_str());
    return 1;
  }
  return run.status;
}

}  // namespace crew
