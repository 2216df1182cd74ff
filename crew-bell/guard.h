// The git claims guard: a pre-commit hook that asks the team server whether a
// teammate claimed any staged file, and stops the commit with the holders'
// names unless told to only warn.
#pragma once

#include "json.h"
#include "result.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

int guardMain(const std::vector<std::string>& words);
int guardCheck(const std::string& repo, const std::string& team, std::FILE* out);
// The path of the hook installed, or why not.
Result<std::string> guardInstall(const std::string& repo);
// The path of the hook removed, or why not.
Result<std::string> guardUninstall(const std::string& repo);
// Records the plug-in's run script in the launcher file.
void rememberLauncher();
// What git printed, or its complaint when it failed.
Result<std::string> git(const std::string& repo, const std::vector<std::string>& words);
Result<std::vector<std::string>> stagedPaths(const std::string& repo);
// The path of the repository's pre-commit hook.
Result<std::string> hookFile(const std::string& repo);
std::string hookScript();
// The single-quoted form of a path for a shell script.
std::string shellQuote(const std::string& s);
// The overlaps of the server's answer (a list, maybe empty). Fails (parse)
// when the answer, or any overlap in it, is not of the expected shape: an
// object with a non-empty text username, texts or nothing for summary,
// branch and team, a list of texts or nothing for paths, a number or nothing
// for until.
Result<Json> guardRequest(const std::string& token, const std::vector<std::string>& paths, const std::string& team);
std::string describeOverlap(const Json& overlap);
// The text as it may go to a terminal: invalid UTF-8 and every control
// character (C0 with newline and tab, DEL, C1) replaced by U+FFFD, so that a
// server's text can neither steer the terminal nor add lines of its own.
std::string terminalText(std::string_view text);

}  // namespace crew
