/*
 * Tests how a Codex executable is judged usable, in what order candidates are listed, and what a
 * start through the launcher runs, prints and remembers. The first two tests call usableCodex and
 * codexCandidates directly; the others start the program at programPath() as a child process and
 * compare its exit status, output and error text. Shell scripts play Codex, and what they print
 * shows the path, arguments and environment they were given. Starts within a test are linked
 * through codex-binary.json in the state directory, so the order of the steps matters.
 */
#include "codex_launcher.h"

#include "loose.h"
#include "platform.h"
#include "statedir.h"
#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// A stand-in Codex: says how it was run and ends with CODEX_EXIT.
const char* kScript =
    "#!/bin/sh\n"
    "echo \"ran $0 $*\"\n"
    "echo \"cli=$CODEX_CLI_PATH bridge=${OMBREL_CODEX_DESKTOP_BRIDGE-unset}\"\n"
    "exit ${CODEX_EXIT:-0}\n";

// Makes the parent folders first, so a test can name a nested path in one go. The mode is set by a
// chmod after writing, since chmod is not cut down by the umask: 0601 stays 0601.
void putScript(const std::string& p, unsigned mode = 0755, const char* text = kScript) {
  fs::create_directories(fs::path(p).parent_path());
  writeText(p, text);
  ::chmod(p.c_str(), mode);
}

class CodexLauncher : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    launcher_ = bin_ / "ombrel-codex";
    // A link and not a copy: the path ends in ombrel-codex, yet resolves to programPath(). The
    // step that offers launcher_ as Codex relies on this being recognised as the launcher.
    fs::create_symlink(programPath(), launcher_);
  }
  // Reads the record from disk, so it sees what a child process wrote. "(none)" keeps a record
  // that could not be read apart from one with an empty path.
  std::string rememberedPath() {
    auto rec = readJSON("codex-binary.json");
    return rec ? stringOrEmpty(member(*rec, "path")) : "(none)";
  }
  TempDir bin_, place_;
  std::string launcher_;
};

// The table expects links to be followed before the file is judged: innocent-name is refused for
// the name of its target, while link-to-codex is accepted because its target is.
TEST_F(CodexLauncher, UsableCodex) {
  std::string own = programPath();
  putScript(place_ / "codex");
  putScript(place_ / "noexec", 0644);
  // An execute bit for others alone is enough to be usable; 0644 above has none and is refused.
  putScript(place_ / "other-only", 0601);
  // These four are ordinary executable scripts, so nothing but their names can rule them out.
  putScript(place_ / "OMBREL-CODEX.exe");
  putScript(place_ / "Ombrel-Codex");
  putScript(place_ / "Ombrel-Codex.EXE");
  putScript(place_ / "ombrel-codex.Exe");
  fs::create_directories(place_ / "folder");
  fs::create_symlink(place_ / "codex", place_ / "link-to-codex");
  fs::create_symlink(place_ / "OMBREL-CODEX.exe", place_ / "innocent-name");
  fs::create_symlink(place_ / "Ombrel-Codex.EXE", place_ / "upper-case-suffix");
  fs::create_symlink(own, place_ / "link-to-launcher");
  struct Case {
    std::string path, own;
    bool usable;
  } cases[] = {
      {place_ / "codex", own, true},
      {place_ / "link-to-codex", own, true},
      {place_ / "other-only", own, true},
      {"codex", own, false},
      {place_ / "missing", own, false},
      {place_ / "noexec", own, false},
      {place_ / "folder", own, false},
      // The launcher, by its own path, a link, or a copy under its name.
      {own, own, false},
      {place_ / "link-to-launcher", own, false},
      {place_ / "OMBREL-CODEX.exe", own, false},
      {place_ / "Ombrel-Codex", own, false},
      {place_ / "innocent-name", own, false},
      // The suffix in any letter case.
      {place_ / "Ombrel-Codex.EXE", own, false},
      {place_ / "ombrel-codex.Exe", own, false},
      {place_ / "upper-case-suffix", own, false},
      // Without a launcher path to compare with, only the file counts.
      {place_ / "link-to-launcher", "", true},
      {place_ / "Ombrel-Codex", "", true},
      // A launcher path that does not resolve leaves the name test.
      {place_ / "codex", "/nowhere/ombrel-codex", true},
      {place_ / "Ombrel-Codex", "/nowhere/ombrel-codex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usableCodex(c.path, c.own), c.usable) << c.path << " own " << c.own;
}

// None of the folders or files named here are created: the list holds places to look, whether or
// not something is there. Sorting out the unusable ones comes later, as FindsRemembersAndRuns
// shows.
TEST_F(CodexLauncher, CandidatesInOrder) {
  // The blanks and the closing slash must both go, or the first entries would not start with
  // "/res/codex-cli".
  setEnv("CODEX_ELECTRON_RESOURCES_PATH", "  /res/  ");
  writeJSON("codex-binary.json", Json{{"path", "/stored/codex"}});
  std::string home = userHome();
  std::vector<std::string> want;
  // One resources folder stands for three candidates, in this order. /res gives
  // /res/codex-cli/CodexCLI.app/Contents/MacOS/codex, then /res/codex-cli/bin/codex, then
  // /res/codex.
  auto row = [&](const std::string& folder) {
    for (const char* rel : {"codex-cli/CodexCLI.app/Contents/MacOS/codex", "codex-cli/bin/codex", "codex"}) {
      want.push_back(folder + "/" + rel);
    }
  };
  row("/res");
  // One entry and not three, because the record names an executable and not a folder.
  want.push_back("/stored/codex");
  row("/Applications/ChatGPT.app/Contents/Resources");
  row("/Applications/Codex.app/Contents/Resources");
  row(home + "/Applications/ChatGPT.app/Contents/Resources");
  row(home + "/Applications/Codex.app/Contents/Resources");
  EXPECT_EQ(codexCandidates(), want);
  // Blank and empty say nothing.
  setEnv("CODEX_ELECTRON_RESOURCES_PATH", " ");
  writeJSON("codex-binary.json", Json{{"path", ""}});
  // Takes off the three entries under /res and the stored path, 3 + 1 = 4. The twelve from the
  // four app folders stay, in the same order.
  want.erase(want.begin(), want.begin() + 4);
  EXPECT_EQ(codexCandidates(), want);
}

// Starts in a row share one state directory: what one remembers, the next
// finds.
TEST_F(CodexLauncher, FindsRemembersAndRuns) {
  // b sits at the second of the three places under place_/res, so finding it also shows that a
  // missing first place does not end the search.
  std::string a = place_ / "a/codex", b = place_ / "res/codex-cli/bin/codex";
  putScript(a);
  putScript(b);
  std::string missing = place_ / "none/codex";
  std::string home = userHome();
  // Candidates that must be passed over: a link to the launcher, a link to a
  // copy named like it, a file nobody may run; then one in the home folder.
  std::string skipping = place_ / "skipping";
  // The bad entries fill all three places of one resources folder, so the search has to leave that
  // folder and go on to later candidates.
  fs::create_directories(skipping + "/codex-cli/CodexCLI.app/Contents/MacOS");
  fs::create_symlink(launcher_, skipping + "/codex-cli/CodexCLI.app/Contents/MacOS/codex");
  putScript(place_ / "copy/OMBREL-CODEX.exe");
  fs::create_directories(skipping + "/codex-cli/bin");
  fs::create_symlink(place_ / "copy/OMBREL-CODEX.exe", skipping + "/codex-cli/bin/codex");
  putScript(skipping + "/codex", 0644);
  // A copy under the launcher's name with the suffix in capitals, reached
  // through a link with an innocent name.
  putScript(place_ / "upper/Ombrel-Codex.EXE");
  // Used in two ways below: named in OMBREL_CODEX_BINARY it is run but not stored, and as a stored
  // candidate it is passed over.
  std::string upperLink = place_ / "upper/codex";
  fs::create_symlink(place_ / "upper/Ombrel-Codex.EXE", upperLink);
  // Just the path for now. The last step creates the file, because the first step expects nothing
  // to be found and would otherwise run it.
  std::string inHome = home + "/Applications/Codex.app/Contents/Resources/codex-cli/bin/codex";

  const std::string notFound = "Ombrel could not find the Codex executable. Open Codex from Ombrel again.\n";
  // Each step is one start of the launcher, and later ones build on earlier ones: "later starts
  // find it" has no path in its environment and needs the a that the step before stored.
  struct Step {
    const char* what;
    // Laid over childEnv() for this start. An inherited OMBREL_CODEX_DESKTOP_BRIDGE of "true"
    // stays "true" when the bridge is not used and becomes "1" when it is, which is how the two
    // app-server steps differ.
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // 2 when no path is accepted, 1 when the accepted path cannot be started, otherwise the
    // script's own status.
    int status;
    // remembered is the state after the step. In out, a start without arguments leaves a blank
    // before the newline, because the script prints "$0 $*" with an empty $*.
    std::string out, err, remembered;
    std::function<void()> before = nullptr;
  } steps[] = {
      {"nothing anywhere", {}, {"exec", "x"}, 2, "", notFound, "(none)"},
      {"the app's path is run and remembered",
       {{"OMBREL_CODEX_BINARY", " " + a + " "}},
       {"exec", "hi there"},
       0,
       "ran " + a + " exec hi there\ncli=" + a + " bridge=unset\n",
       "",
       a},
      {"later starts find it", {}, {"--version"}, 0, "ran " + a + " --version\ncli=" + a + " bridge=unset\n", "", a},
      {"a resources folder comes first",
       {{"CODEX_ELECTRON_RESOURCES_PATH", place_ / "res"}},
       {},
       0,
       "ran " + b + " \ncli=" + b + " bridge=unset\n",
       "",
       a},
      {"a missing path is used, not remembered",
       {{"OMBREL_CODEX_BINARY", missing}},
       {"exec"},
       1,
       "",
       "Ombrel could not run Codex: start " + missing + ": no such file or directory\n",
       a},
      {"a relative path is no path", {{"OMBREL_CODEX_BINARY", "bin/codex"}}, {}, 2, "", notFound, a},
      {"the launcher itself",
       {{"OMBREL_CODEX_BINARY", launcher_}},
       {},
       2,
       "",
       "Ombrel cannot use its own launcher as the Codex executable.\n",
       a},
      {"Codex's exit status is passed on",
       {{"CODEX_EXIT", "3"}},
       {},
       3,
       "ran " + a + " \ncli=" + a + " bridge=unset\n",
       "",
       a},
      {"an app-server without the app's path gets no bridge",
       {{"CODEX_CLI_PATH", "/old"}, {"OMBREL_CODEX_DESKTOP_BRIDGE", "true"}},
       {"app-server"},
       0,
       "ran " + a + " app-server\ncli=" + a + " bridge=true\n",
       "",
       a},
      {"one with it does",
       {{"OMBREL_CODEX_BINARY", a}, {"OMBREL_CODEX_DESKTOP_BRIDGE", "true"}},
       {"app-server", "--listen", "stdio://"},
       0,
       "ran " + a + " app-server --listen stdio://\ncli=" + a + " bridge=1\n",
       "",
       a},
      {"the app's path to the launcher's copy is not remembered",
       {{"OMBREL_CODEX_BINARY", upperLink}},
       {"exec"},
       0,
       "ran " + upperLink + " exec\ncli=" + upperLink + " bridge=unset\n",
       "",
       a},
      {"candidates that are the launcher or cannot run are passed over",
       {{"CODEX_ELECTRON_RESOURCES_PATH", skipping}},
       {},
       0,
       "ran " + inHome + " \ncli=" + inHome + " bridge=unset\n",
       "",
       upperLink,
       [&] {
         // Remembered by an older version: a candidate like the others.
         writeJSON("codex-binary.json", Json{{"path", upperLink}});
         putScript(inHome);
       }},
  };
  for (const auto& s : steps) {
    if (s.before) s.before();
    // Built anew for each step, so that CODEX_EXIT=3, for one, does not reach the steps after it.
    auto env = childEnv();
    for (const auto& [k, v] : s.env) env[k] = v;
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    Ran r = run(argv, env);
    EXPECT_EQ(r.status, s.status) << s.what;
    EXPECT_EQ(r.out, s.out) << s.what;
    EXPECT_EQ(r.err, s.err) << s.what;
    // Checked also where nothing should change: a path found by searching is run without being
    // stored, so a stays remembered after b has run.
    EXPECT_EQ(rememberedPath(), s.remembered) << s.what;
  }
}

// The word after codex-desktop-bridge is the executable and the rest are its arguments. app-server
// gets bridge=1 and exec gets none, as with the launcher, and a relative path is refused with the
// same text.
TEST_F(CodexLauncher, BridgeCommandRunsTheGivenPath) {
  std::string a = place_ / "codex";
  putScript(a);
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  } cases[] = {
      {{"codex-desktop-bridge"}, 2, "", ""},
      {{"codex-desktop-bridge", a, "app-server"}, 0, "ran " + a + " app-server\ncli=" + a + " bridge=1\n", ""},
      {{"codex-desktop-bridge", a, "exec", "x"}, 0, "ran " + a + " exec x\ncli=" + a + " bridge=unset\n", ""},
      {{"codex-desktop-bridge", "codex"},
       2,
       "",
       "Ombrel could not find the Codex executable. Open Codex from Ombrel again.\n"},
  };
  for (const auto& c : cases) {
    // Started by its own path and not through launcher_, so the first word has to choose the
    // command.
    std::vector<std::string> argv = {programPath()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Ran r = run(argv, childEnv());
    EXPECT_EQ(r.status, c.status) << join(c.words, " ");
    EXPECT_EQ(r.out, c.out) << join(c.words, " ");
    EXPECT_EQ(r.err, c.err) << join(c.words, " ");
  }
  // Nothing of it is remembered: the path came as a word.
  EXPECT_FALSE(exists(file("codex-binary.json")));
}

TEST_F(CodexLauncher, AnInterruptKillsCodex) {
  // Codex notes its process id, then waits (the same process, by exec).
  std::string codex = place_ / "codex";
  // Without exec the noted id would be the shell's, and sleep would be a child of its own that
  // could live on unnoticed.
  putScript(codex, 0755, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
  struct Case {
    int sig;
    std::vector<std::string> args;  // app-server: through the bridge
  } cases[] = {{SIGINT, {"exec"}}, {SIGTERM, {"exec"}}, {SIGTERM, {"app-server"}}};
  for (const auto& c : cases) {
    // An id left by the row before would let the stopper send its signal too early, and the check
    // at the end would ask about the wrong process.
    fs::remove(codex + ".pid");
    auto env = childEnv();
    env["OMBREL_CODEX_BINARY"] = codex;
    long launcher = 0;
    std::thread stopper;
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The callback gets the launcher's process id while run is still busy with it. The waiting is
    // left to a thread, so the callback returns at once.
    Ran r = run(argv, env, "", 30, [&](long pid) {
      launcher = pid;
      // pid is copied because it ends with the callback; what is captured by reference lives until
      // after the join.
      stopper = std::thread([&, pid] {
        // Codex must be running before the signal goes out, or there would be nothing to kill. The
        // test is for content, since the shell creates the file empty before echo fills it. The
        // signal then goes to the launcher's process alone, so Codex ends only if the launcher
        // sees to it.
        eventually([&] { return !readText(codex + ".pid").empty(); });
        ::kill(static_cast<pid_t>(pid), c.sig);
      });
    });
    stopper.join();
    EXPECT_EQ(r.status, 1) << c.sig;
    EXPECT_EQ(r.err, "Ombrel could not run Codex: interrupted\n") << c.sig;
    // echo ends the id with a newline, hence the trim. The ASSERT below guards the dereference
    // after it.
    auto codexPid = parseInt(trimSpace(readText(codex + ".pid")));
    ASSERT_TRUE(codexPid);
    EXPECT_FALSE(alive(static_cast<long>(*codexPid))) << "Codex outlived the launcher";
    EXPECT_GT(launcher, 0);
  }
}

}  // namespace
}  // namespace crew
