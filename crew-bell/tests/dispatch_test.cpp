/*
 * Runs the built program as a child process and compares its exit status, standard output and
 * standard error with exact texts. The first test gives it command words under its own name, the
 * second starts it through a link whose name turns it into the Codex launcher. There the same word
 * takes another path: "version" ends with 0 under the program's own name but with 2 under the
 * launcher's, while "hub" still starts the hub.
 */
#include "dispatch.h"

#include "loose.h"
#include "statedir.h"
#include "test_util.h"

#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Dispatch : public StateTest {};

// Compared byte for byte with usageText() and with the output of the help words, so a change to
// the program's help has to be made here too.
const char* kUsage =
    "Kelvra David for Claude Code, Codex and the Ombrel app.\n"
    "\n"
    "    kelvra-teams sign-in      sign in once in the browser\n"
    "    kelvra-teams status       is it signed in, connected, paused\n"
    "    kelvra-teams serve        the interrupts MCP server Claude Code runs (also with no command)\n"
    "    kelvra-teams david        the David tools, with this computer's sign-in\n"
    "    kelvra-teams hub          the one connection for this computer (--keep: stay)\n"
    "    kelvra-teams wake         the hooks Claude Code runs (also prompt, tool, end, brief)\n"
    "    kelvra-teams codex-hook   the hooks Codex runs\n"
    "    kelvra-teams guard        check staged files against teammates' claims\n"
    "                              (guard install / uninstall [repo]: the pre-commit hook)\n"
    "    kelvra-teams version      print the version\n"
    "    kelvra-teams help         show this\n"
    "\n"
    "The Kelvra David plugin adds the MCP servers and hooks to Claude Code itself.\n";

TEST_F(Dispatch, FixedTexts) {
  EXPECT_EQ(usageText(), kUsage);
  struct Case {
    // Words are matched with their case: "version" ends with 0, "VERSION" with 2 and the usage
    // text.
    std::vector<std::string> words;
    int status;
    std::string out;
  } cases[] = {
      {{"version"}, 0, "kelvra-crew-bell 2.6.0\n"},
      {{"version", "extra"}, 0, "kelvra-crew-bell 2.6.0\n"},
      {{"help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"install"},
       0,
       "The Kelvra David plugin adds and removes the interrupts itself:\n"
       "claude plugin install kelvra-teams@kelvra-teams (or uninstall).\n"},
      {{"uninstall"},
       0,
       "The Kelvra David plugin adds and removes the interrupts itself:\n"
       "claude plugin install kelvra-teams@kelvra-teams (or uninstall).\n"},
      {{"Status"}, 2, kUsage},
      {{"VERSION"}, 2, kUsage},
      {{"desktop"}, 2, kUsage},
      {{"codex-desktop-bridge"}, 2, ""},
      {{"teams"}, 2, kUsage},
      {{"nonsense", "words"}, 2, kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Ran r = run(argv, childEnv());
    EXPECT_EQ(r.status, c.status) << c.words[0];
    EXPECT_EQ(r.out, c.out) << c.words[0];
    // Holds for unknown words too: their usage text goes to standard output.
    EXPECT_EQ(r.err, "") << c.words[0];
  }
}

TEST_F(Dispatch, LauncherNameOnlyLetsTheHubThrough) {
  TempDir bin;
  // The link is in capitals while the build's own is in small letters, so the name must be matched
  // without regard to case.
  fs::create_symlink(programPath(), bin / "OMBREL-CODEX.EXE");
  // Any other word goes to the Codex launcher, which finds no Codex here.
  Ran r = run({bin / "OMBREL-CODEX.EXE", "version"}, childEnv());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Ombrel could not find the Codex executable. Open Codex from Ombrel again.\n");
  // Run as a background child, since with --keep the hub does not end by itself.
  Child hub({bin / "OMBREL-CODEX.EXE", "hub", "--keep"}, childEnv());
  // The hub runs.
  EXPECT_TRUE(eventually([&] { return readJSON("hub.json").has_value(); }));
  // The build's own link under the launcher name.
  EXPECT_TRUE(fs::is_symlink(fs::path(programPath()).parent_path() / "ombrel-codex"));
}

}  // namespace
}  // namespace crew
