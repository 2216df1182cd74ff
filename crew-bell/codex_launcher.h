// The Codex launcher. The desktop app carries this program a second time
// under the name `ombrel-codex` and opens the Codex desktop app with
// CODEX_CLI_PATH pointing at that copy and OMBREL_CODEX_BINARY naming Codex's
// own command-line tool, so Codex starts the launcher wherever it would start
// its tool. The launcher finds the real Codex and runs it with the same
// arguments, streams and exit status; when the app handed the path over and
// the arguments start an app-server on standard input and output, the desktop
// bridge sits between the two.
#pragma once

#include <string>
#include <vector>

namespace crew {

struct FoundCodex {
  std::string path;           // empty when none was found
  bool fromVariable = false;  // named by OMBREL_CODEX_BINARY
};

// Where a Codex executable may be, in the order they are tried.
std::vector<std::string> codexCandidates();
// The path is a Codex executable the launcher may run: an absolute path of an
// executable regular file that is not the launcher itself (own: the
// launcher's path; empty skips that test), by any link or copy.
bool usableCodex(const std::string& path, const std::string& own);
// The executable to run; a usable one named by OMBREL_CODEX_BINARY is
// remembered in codex-binary.json for starts without the variable.
FoundCodex originalCodex();

// The program started as `ombrel-codex`: its exit status.
int runCodexLauncher(const std::vector<std::string>& args);
// Runs Codex at the path with the arguments, through the desktop bridge when
// it is allowed and the arguments start a stdio app-server; its exit status.
int runCodexBridge(const std::string& path, bool allowed, const std::vector<std::string>& args);

}  // namespace crew
