/*
 * Turns a command line into one role of the program and that role's exit status. runMain looks at
 * the executable's name first, then lets skipForeignHook end the run, and only then walks a chain
 * of command words in which the first match returns. A word that matches nothing falls through to
 * the usage text and status 2.
 */
#include "dispatch.h"

#include "ai_connectors.h"
#include "brief.h"
#include "codex_hook.h"
#include "codex_launcher.h"
#include "david_relay.h"
#include "foreign_host.h"
#include "guard.h"
#include "hooks.h"
#include "hub_process.h"
#include "loose.h"
#include "mcp_server.h"
#include "platform.h"
#include "settings.h"
#include "signin.h"
#include "status_wake.h"

#include <cctype>
#include <cstdio>

namespace crew {

namespace {

// Flushes at once, so a message shows while a long command such as sign-in is still running, even
// when standard output is a pipe.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Lowering comes before the suffix test, so "/opt/Bin/Tool.EXE" gives "tool". Both kinds of slash
// end the folder part.
std::string lowerName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  std::string p = lowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
  if (endsWith(p, ".exe")) p.resize(p.size() - 4);
  return p;
}

}  // namespace

std::string usageText() {
  auto line = [](const std::string& word, const std::string& what) {
    std::string padded = word;
    // Pads to 13 columns: "codex-hook" gets three spaces. A word longer than 13 would be cut.
    padded.resize(13, ' ');
    return "    kelvra-teams " + padded + what + "\n";
  };
  std::string t;
  t += "Kelvra David for Claude Code, Codex and the Ombrel app.\n";
  t += "\n";
  t += line("sign-in", "sign in once in the browser");
  t += line("status", "is it signed in, connected, paused");
  t += line("serve", "the interrupts MCP server Claude Code runs (also with no command)");
  t += line("david", "the David tools, with this computer's sign-in");
  t += line("hub", "the one connection for this computer (--keep: stay)");
  t += line("wake", "the hooks Claude Code runs (also prompt, tool, end, brief)");
  t += line("codex-hook", "the hooks Codex runs");
  t += line("guard", "check staged files against teammates' claims");
  // Indent 4, program name with its space 13, padded word 13: the text starts in the column of the
  // descriptions above.
  t += std::string(4 + 13 + 13, ' ') + "(guard install / uninstall [repo]: the pre-commit hook)\n";
  t += line("version", "print the version");
  t += line("help", "show this");
  t += "\n";
  t += "The Kelvra David plugin adds the MCP servers and hooks to Claude Code itself.\n";
  return t;
}

int runMain(const std::vector<std::string>& argv) {
  // An empty argv has no program name to skip, and stepping past its end would be undefined.
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::string first = words.empty() ? std::string() : words[0];

  // The launcher gets the words as typed, before "serve" is filled in; "hub" is exempt, so the hub
  // can also run under this name.
  if (!argv.empty() && lowerName(argv[0]) == "ombrel-codex" && first != "hub") return runCodexLauncher(words);

  // Only a missing word means "serve"; an empty one matches nothing and ends in the usage text.
  std::string command = words.empty() ? "serve" : first;
  if (skipForeignHook(command)) return 0;
  if (command == "serve" || command == "wake" || command == "david") rememberLauncher();

  if (command == "help" || command == "-h" || command == "--help") {
    print(usageText());
    return 0;
  }
  if (command == "version") {
    print(std::string(kProgramName) + " " + kVersion + "\n");
    return 0;
  }
  if (command == "install" || command == "uninstall") {
    print(
        "The Kelvra David plugin adds and removes the interrupts itself:\n"
        "claude plugin install kelvra-teams@kelvra-teams (or uninstall).\n");
    return 0;
  }
  if (command == "hub") {
    bool keep = words.size() > 1 && words[1] == "--keep";
    return runHub(keep);
  }
  // A hook never blocks the assistant: whatever goes wrong, it ends quietly.
  auto hook = [](int (*run)()) {
    try {
      return run();
    } catch (...) {
      // Only exceptions become 0; a status the hook returns passes through unchanged.
      return 0;
    }
  };
  if (command == "serve") return serve();
  if (command == "david") return davidServer();
  if (command == "wake") return hook(wake);
  if (command == "status") {
    print(statusText(0) + "\n");
    return 0;
  }
  // Skipping one word is valid here, since "guard" can only have come from words[0].
  if (command == "guard") return guardMain(std::vector<std::string>(words.begin() + 1, words.end()));
  if (command == "prompt") return hook(promptHook);
  if (command == "tool") return hook(toolHook);
  if (command == "end") return hook(endHook);
  if (command == "brief") return hook(briefHook);
  if (command == "codex-hook") return hook(runCodexHook);
  if (command == "connect-ai") {
    if (words.size() != 3) return 2;
    std::string home = homeDir();
    // A missing home becomes a failed Status too, so both failures share the report below and exit
    // with 1.
    Status err = home.empty() ? Status(ErrorCode::invalid, "could not find the home folder")
                              : connectLocalJSONAI(words[1], home, words[2]);
    if (err.failed()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    return 0;
  }
  if (command == "codex-desktop-bridge") {
    if (words.size() < 2) return 2;
    return runCodexBridge(words[1], true, std::vector<std::string>(words.begin() + 2, words.end()));
  }
  if (command == "sign-in") {
    Status r = signIn(true, [](const std::string& text) { print(text + "\n"); });
    // A sign-in the browser did not finish has been reported as such.
    if (r.failed() && r.code() != ErrorCode::cancelled) print("Sign-in could not start: " + r.message() + "\n");
    // A cancelled sign-in still exits with 1, although nothing more is printed for it.
    return r.ok() ? 0 : 1;
  }
  print(usageText());
  return 2;
}

}  // namespace crew
