// The git claims guard: a pre-commit hook that asks the team server whether a
// teammate claimed any staged file, and stops the commit with the holders'
// names unless told to only warn.
#pragma once

#include "client.h"
#include "json.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

struct GuardResult {
  std::string hookPath;
  std::string error;
};

struct GitResult {
  std::string out;
  std::string error;  // empty on success
};

int guardMain(const std::vector<std::string>& words);
int guardCheck(const std::string& repo, const std::string& team, std::FILE* out);
GuardResult guardInstall(const std::string& repo);
GuardResult guardUninstall(const std::string& repo);
// Records the plug-in's run script in the launcher file.
void rememberLauncher();
GitResult git(const std::string& repo, const std::vector<std::string>& words);
std::vector<std::string> stagedPaths(const std::string& repo, std::string& error);
GuardResult hookFile(const std::string& repo);
std::string hookScript();
// The single-quoted form of a path for a shell script.
std::string shellQuote(const std::string& s);
struct GuardAnswer {
  Json overlaps = Json::array();
  Failure error;
};
// Fails when the answer, or any overlap in it, is not of the expected shape:
// an object with a non-empty text username, texts or nothing for summary,
// branch and team, a list of texts or nothing for paths, a number or nothing
// for until.
GuardAnswer guardRequest(const std::string& token, const std::vector<std::string>& paths, const std::string& team);
std::string describeOverlap(const Json& overlap);
// The text as it may go to a terminal: invalid UTF-8 and every control
// character (C0 with newline and tab, DEL, C1) replaced by U+FFFD, so that a
// server's text can neither steer the terminal nor add lines of its own.
std::string terminalText(std::string_view text);

}  // namespace crew
