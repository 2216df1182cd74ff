#include "guard.h"
#include "jsonlines.h"
#include "loose.h"
#include "mcp_server.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "status_wake.h"
#include "test_util.h"

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <limits>
#include <sstream>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Guard : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prepare();
    repo_ = dir_->path() + "/repo";
    fs::create_directories(repo_);
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", repo_}, childEnv()).status, 0);
  }
  Ran guard(const std::vector<std::string>& words, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {programPath(), "guard"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto env = childEnv();
    for (auto& [k, v] : extra) env[k] = v;
    return run(argv, env);
  }
  std::string hook() const { return repo_ + "/.git/hooks/pre-commit"; }
  std::string repo_;
};

TEST_F(Guard, InstallNeedsTheLauncher) {
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard not installed: run this from the Kelvra David plugin so the hook can find it\n");
  EXPECT_FALSE(exists(hook()));
}

TEST_F(Guard, InstallWritesTheScriptAndUninstallRemovesIt) {
  writeText(file("launcher"), "/opt/plugin/bin/run\n");
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Kelvra David guard installed: " + hook() + "\n");
  EXPECT_EQ(modeOf(hook()), 0755u);
  EXPECT_EQ(readText(hook()),
            "#!/bin/sh\n# kelvra-teams-guard\n"
            "# Checks staged files against teammates' Kelvra David claims. Skip once with\n"
            "# git commit --no-verify; remove with: kelvra-crew-bell guard uninstall\n"
            "run=\"$(cat '" +
                file("launcher") +
                "' 2>/dev/null)\"\n"
                "[ -n \"$run\" ] && [ -f \"$run\" ] || exit 0\n"
                "sh \"$run\" guard check\n"
                "[ $? -eq 1 ] && exit 1\n"
                "exit 0\n");
  EXPECT_EQ(guard({"install", repo_}).status, 0);
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.out, "Kelvra David guard removed: " + hook() + "\n");
  EXPECT_FALSE(exists(hook()));
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard: no pre-commit hook in " + repo_ + "/.git/hooks\n");
}

TEST_F(Guard, ForeignHooksAreNeverReplacedOrRemoved) {
  writeText(file("launcher"), "/opt/run\n");
  writeText(hook(), "#!/bin/sh\necho mine\n");
  Ran r = guard({"install", repo_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Kelvra David guard not installed: " + hook() + " already has a pre-commit hook."));
  EXPECT_EQ(readText(hook()), "#!/bin/sh\necho mine\n");
  r = guard({"uninstall", repo_});
  EXPECT_EQ(r.out, "Kelvra David guard: " + hook() + " was not written by Kelvra David; left as it is\n");
  EXPECT_TRUE(exists(hook()));
  // A dangling link in the hook's place stays too.
  fs::remove(hook());
  fs::create_symlink(dir_->path() + "/nowhere", hook());
  EXPECT_EQ(guard({"install", repo_}).status, 1);
  EXPECT_TRUE(fs::is_symlink(hook()));
  EXPECT_FALSE(exists(dir_->path() + "/nowhere"));
}

TEST_F(Guard, WordsAndRepositories) {
  Ran r = guard({"--team", "core"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "usage: kelvra-teams guard check|install|uninstall [repo] [--team T]\n");
  r = guard({"install", dir_->path()});
  writeText(file("launcher"), "/opt/run\n");
  r = guard({"install", dir_->path() + "/not-a-repo"});
  EXPECT_EQ(r.out,
            "Kelvra David guard not installed: " + dir_->path() + "/not-a-repo is not inside a git repository\n");
  // A path with a quote is used as a path, never run.
  std::string odd = dir_->path() + "/it's; touch pwned";
  fs::create_directories(odd);
  run({"/usr/bin/git", "init", "-q", odd}, childEnv());
  EXPECT_EQ(guard({"install", odd}).status, 0);
  EXPECT_FALSE(exists(dir_->path() + "/pwned"));
  EXPECT_EQ(shellQuote("/a/it's"), "'/a/it'\\''s'");
}

TEST_F(Guard, FirstCommandsInAFreshHomeRecordTheLauncher) {
  // The plug-in as installed: the program, its network module and the run
  // script side by side.
  std::string bin = dir_->path() + "/plugin/bin";
  fs::create_directories(bin);
  bin = fs::canonical(bin).string();
  fs::copy_file(programPath(), bin + "/kelvra-teams");
  fs::copy_file(fs::path(programPath()).parent_path() / "libkelvra-net.so", bin + "/libkelvra-net.so");
  writeText(bin + "/run", "#!/bin/sh\nexec \"$(dirname \"$0\")/kelvra-teams\" \"$@\"\n");
  struct Case {
    std::vector<std::string> words;
    std::string listenerHome;  // below the fresh home; empty for the default
    std::string out;
  } cases[] = {
      {{"guard", "install", repo_}, "", "Kelvra David guard installed: " + hook() + "\n"},
      {{"guard", "install", repo_}, "/deep/er/state", "Kelvra David guard installed: " + hook() + "\n"},
      {{"wake"}, "", ""},
      {{"serve"}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string fresh = dir_->path() + "/fresh" + std::to_string(n++);
    fs::create_directories(fresh);
    auto env = childEnv();
    env["HOME"] = fresh;
    // A chat that has ended, so that wake does not wait for it.
    env["KELVRA_DAVID_SESSION"] = "999999999";
    std::string state = fresh + (c.listenerHome.empty() ? "/.kelvra/crew-post" : c.listenerHome);
    if (c.listenerHome.empty()) {
      env.erase("KELVRA_DAVID_LISTENER_HOME");
    } else {
      env["KELVRA_DAVID_LISTENER_HOME"] = state;
    }
    std::vector<std::string> argv = {bin + "/kelvra-teams"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Ran r = run(argv, env);
    EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(readText(state + "/launcher"), bin + "/run\n") << c.words[0] << " " << state;
    EXPECT_EQ(modeOf(state), 0700u) << state;
  }
}

TEST_F(Guard, AnEmptyRepositoryIsThisFolders) {
  writeText(file("launcher"), "/opt/run\n");
  // The program run in a folder of its own choosing.
  auto in = [&](const std::string& folder, const std::vector<std::string>& words, const std::string& input = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder, programPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, childEnv(), input);
  };
  ASSERT_EQ(guard({"install", repo_}).status, 0);
  // Removal comes first: should an empty path ever name the root's hooks
  // again, the test stops before anything is written there.
  Ran r = in(repo_, {"guard", "uninstall", ""});
  ASSERT_EQ(r.out, "Kelvra David guard removed: .git/hooks/pre-commit\n");
  ASSERT_FALSE(exists(hook()));
  r = in(repo_, {"guard", "install", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kelvra David guard installed: .git/hooks/pre-commit\n");
  EXPECT_TRUE(exists(hook()));
  // The MCP actions take an empty repo for the folder the server runs in.
  auto call = [](int id, const std::string& action) {
    return toJSON(Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params", {{"name", "crew_bell"}, {"arguments", {{"action", action}, {"repo", ""}}}}}});
  };
  r = in(repo_, {"serve"}, call(1, "guard_off") + "\n" + call(2, "guard_on") + "\n");
  std::istringstream lines(r.out);
  std::vector<std::string> texts;
  for (std::string l; std::getline(lines, l);) texts.push_back(Json::parse(l)["result"]["content"][0]["text"]);
  ASSERT_EQ(texts.size(), 2u) << r.out;
  EXPECT_EQ(texts[0], "Guard removed from " + hook() + ".");
  EXPECT_TRUE(texts[1].starts_with("Guard installed at " + hook() + ". ")) << texts[1];
  EXPECT_TRUE(exists(hook()));
  // Outside any repository it is an error.
  r = in(dir_->path(), {"guard", "install", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard not installed: . is not inside a git repository\n");
  r = in(dir_->path(), {"guard", "uninstall", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Kelvra David guard: . is not inside a git repository\n");
}

TEST_F(Guard, CheckLetsCommitsThroughOnItsOwnFaults) {
  writeText(repo_ + "/a.txt", "x");
  run({"/usr/bin/git", "-C", repo_, "add", "a.txt"}, childEnv());
  // Not signed in: silent, committing.
  Ran r = guard({"check", repo_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = guard({"check", dir_->path() + "/nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Kelvra David guard: could not read the staged files: ")) << r.err;
  r = guard({"check", dir_->path() + "/nowhere"}, {{"KELVRA_DAVID_GUARD", "OFF"}});
  EXPECT_EQ(r.err, "");
}

TEST(GuardLines, DescribeOverlap) {
  EXPECT_EQ(describeOverlap(Json{{"username", "@ana"}, {"paths", Json::array({"src/a.c"})}}),
            "  @ana is working on src/a.c");
  EXPECT_EQ(describeOverlap(Json{{"username", "bo"},
                                 {"paths", Json::array({"a", "b"})},
                                 {"summary", "refactor"},
                                 {"branch", "feat"},
                                 {"team", "core"}}),
            "  @bo is working on a, b (refactor, branch feat, team core)");
  std::string withTime =
      describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", 1800000000}});
  EXPECT_TRUE(withTime.starts_with("  @bo is working on a (claim until ")) << withTime;
  EXPECT_EQ(withTime.size(), std::string("  @bo is working on a (claim until Mon 12:34)").size());
}

TEST(GuardLines, ServerTextsCannotSteerTheTerminal) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  } cases[] = {
      {"src/a.c", "src/a.c"},
      // Ordinary UTF-8 stays, also where its bytes look like C1 controls.
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC4\x80\xC5\x9B",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 \xC2\xA0\xC4\x80\xC5\x9B"},
      {"a\x1b[2Jb", "a" + R + "[2Jb"},
      {"one\ntwo\r\tend", "one" + R + "two" + R + R + "end"},
      {std::string("nul\0x\x01\x1f", 7), "nul" + R + "x" + R + R},
      {"del\x7f", "del" + R},
      {"csi\xC2\x9B"
       "31m \xC2\x80\xC2\x9F",
       "csi" + R + "31m " + R + R},
      {"bad\xff\xC2", "bad" + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.in;
  EXPECT_EQ(describeOverlap(Json{{"username", "@ana\x1b]0;x\x07"},
                                 {"paths", Json::array({"a\nb", "c\xC2\x85"})},
                                 {"summary", "fix\r"},
                                 {"branch", "b\t"},
                                 {"team", "t\x7f"}}),
            "  @ana" + R + "]0;x" + R + " is working on a" + R + "b, c" + R + " (fix" + R + ", branch b" + R +
                ", team t" + R + ")");
}

TEST(GuardLines, EndsBeyondTheYear9999AreLeftOut) {
  for (double until : {1e300, -1e300, 253402300800.0, 9.3e18, 1e19, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), -5.0}) {
    EXPECT_EQ(describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", until}}),
              "  @bo is working on a")
        << until;
  }
  std::string last =
      describeOverlap(Json{{"username", "bo"}, {"paths", Json::array({"a"})}, {"until", 253402300799.0}});
  EXPECT_TRUE(last.starts_with("  @bo is working on a (claim until ")) << last;
  EXPECT_EQ(last.size(), std::string("  @bo is working on a (claim until Fri 23:59)").size());
}

class GuardWithServer : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    repo_ = dir_->path() + "/repo";
    fs::create_directories(repo_);
    auto e = childEnv();
    run({"/usr/bin/git", "init", "-q", repo_}, e);
    run({"/usr/bin/git", "-C", repo_, "config", "user.email", "t@example.com"}, e);
    run({"/usr/bin/git", "-C", repo_, "config", "user.name", "T"}, e);
  }
  void stage(const std::vector<std::string>& names) {
    for (const auto& n : names) writeText(repo_ + "/" + n, n);
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo_, "add", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    run(argv, childEnv());
  }
  Ran check(std::map<std::string, std::string> extra = {}) {
    auto e = childEnv();
    for (auto& [k, v] : extra) e[k] = v;
    return run({programPath(), "guard", "check", repo_, "--team", "core"}, e);
  }
  static Json overlaps() {
    return Json{{"overlaps", Json::array({Json{{"team", "core"},
                                               {"username", "@ana"},
                                               {"summary", "auth rewrite"},
                                               {"paths", Json::array({"a.txt"})},
                                               {"until", 0}}})}};
  }
  std::string repo_;
};

TEST_F(GuardWithServer, OverlapsStopTheCommitUnlessWarned) {
  stage({"a.txt", "b.txt"});
  reply("POST", "/api/david/v1/guard", 200, overlaps());
  Ran r = check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Kelvra David: a teammate has claimed files in this commit.\n"
            "  @ana is working on a.txt (auth rewrite, team core)\n"
            "Talk to them first (david_send), or commit anyway with git commit --no-verify.\n");
  Json sent = Json::parse(std::string(requests("/api/david/v1/guard").at(0)["body"]));
  EXPECT_EQ(sent, Json({{"paths", {"a.txt", "b.txt"}}, {"team", "core"}}));
  r = check({{"KELVRA_DAVID_GUARD", "Warn"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with("KELVRA_DAVID_GUARD=warn, so the commit goes ahead.\n"));
  r = check({{"KELVRA_DAVID_GUARD", "0"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(GuardWithServer, ServerTroubleLetsTheCommitThrough) {
  stage({"a.txt"});
  reply("POST", "/api/david/v1/guard", 500, Json{{"detail", "boom"}});
  Ran r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Kelvra David guard: could not check claims, committing: HTTP 500\n");
  // No overlaps: silent.
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  r = check();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(GuardWithServer, AnswersOfTheWrongShapeAreTheRequestsError) {
  stage({"a.txt"});
  const Json good = {{"username", "ana"}, {"paths", Json::array({"a.txt"})}};
  auto with = [&](const std::string& key, const Json& v) {
    Json o = good;
    o[key] = v;
    return Json{{"overlaps", Json::array({o})}};
  };
  auto items = [](const Json& list) { return Json{{"overlaps", list}}; };
  struct Case {
    Json answer;
    std::string problem;  // after "the guard reply is not readable: ", if any
  } cases[] = {
      {Json{{"overlaps", Json::object()}}, ""},
      {Json{{"overlaps", "a.txt"}}, ""},
      {items(Json::array({5})), "an overlap is not an object"},
      {items(Json::array({"ana"})), "an overlap is not an object"},
      {items(Json::array({nullptr})), "an overlap is not an object"},
      {items(Json::array({Json::array({"ana", "a.txt"})})), "an overlap is not an object"},
      // One bad item spoils the whole answer.
      {items(Json::array({good, 7})), "an overlap is not an object"},
      {items(Json::array({Json{{"paths", Json::array({"a.txt"})}}})), "an overlap has no username"},
      {with("username", 5), "an overlap has no username"},
      {with("username", Json::array({"ana"})), "an overlap has no username"},
      {with("username", ""), "an overlap has no username"},
      {with("username", "@"), "an overlap has no username"},
      {with("paths", "a.txt"), "an overlap's paths are not a list"},
      {with("paths", Json::object()), "an overlap's paths are not a list"},
      {with("paths", Json::array({"a.txt", 1})), "an overlap's paths are not all texts"},
      {with("paths", Json::array({Json::array({"a.txt"})})), "an overlap's paths are not all texts"},
      {with("until", "tomorrow"), "an overlap's until is not a number"},
      {with("until", "1800000000"), "an overlap's until is not a number"},
      {with("until", true), "an overlap's until is not a number"},
      {with("summary", 3), "an overlap's summary is not a text"},
      {with("branch", Json::object()), "an overlap's branch is not a text"},
      {with("team", Json::array()), "an overlap's team is not a text"},
  };
  for (const auto& c : cases) {
    control("DELETE", "/_control/replies");
    reply("POST", "/api/david/v1/guard", 200, c.answer);
    Ran r = check();
    EXPECT_EQ(r.status, 0) << c.answer.dump();
    EXPECT_EQ(r.err, "Kelvra David guard: could not check claims, committing: the guard reply is not readable" +
                         (c.problem.empty() ? "" : ": " + c.problem) + "\n")
        << c.answer.dump();
  }
}

TEST_F(GuardWithServer, OverlapsAsTheyArePrinted) {
  stage({"a.txt"});
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    Json overlap;
    std::string line;
  } cases[] = {
      // Optional members missing or null.
      {Json{{"username", "@ana"}, {"paths", Json::array({"a.txt"})}}, "  @ana is working on a.txt"},
      {Json{{"username", "ana"},
            {"paths", Json::array({"a.txt"})},
            {"summary", nullptr},
            {"branch", nullptr},
            {"team", nullptr},
            {"until", nullptr}},
       "  @ana is working on a.txt"},
      {Json{{"username", "ana"}}, "  @ana is working on "},
      // Ends no one waits for are left out.
      {Json{{"username", "ana"}, {"paths", Json::array({"a.txt"})}, {"until", 1e300}}, "  @ana is working on a.txt"},
      {Json{{"username", "ana"}, {"paths", Json::array({"a.txt"})}, {"until", -1e300}}, "  @ana is working on a.txt"},
      // Nothing of the server's reaches the terminal as a control character.
      {Json{{"username", "@ana\x1b[2J"},
            {"paths", Json::array({"a.txt\n  @bo is working on b.txt",
                                   "c\xC2\x9B"
                                   "1m"})},
            {"summary", "fix \xE6\x97\xA5\xE6\x9C\xAC\r"},
            {"branch", "feat\t\x7f"},
            {"team", "core\x07"}},
       "  @ana" + R + "[2J is working on a.txt" + R + "  @bo is working on b.txt, c" + R +
           "1m (fix \xE6\x97\xA5\xE6\x9C\xAC" + R + ", branch feat" + R + R + ", team core" + R + ")"},
  };
  for (const auto& c : cases) {
    control("DELETE", "/_control/replies");
    reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array({c.overlap})}});
    Ran r = check();
    EXPECT_EQ(r.status, 1) << c.overlap.dump();
    EXPECT_EQ(r.err, "Kelvra David: a teammate has claimed files in this commit.\n" + c.line +
                         "\nTalk to them first (david_send), or commit anyway with git commit --no-verify.\n")
        << c.overlap.dump();
  }
}

TEST_F(GuardWithServer, AtMost2000PathsAreSent) {
  std::vector<std::string> names;
  for (int i = 0; i < 2500; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%04d", i);
    names.push_back(buf);
  }
  for (std::size_t i = 0; i < names.size(); i += 500) {
    stage(std::vector<std::string>(names.begin() + static_cast<long>(i), names.begin() + static_cast<long>(i + 500)));
  }
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  EXPECT_EQ(check().status, 0);
  Json sent = Json::parse(std::string(requests("/api/david/v1/guard").at(0)["body"]));
  ASSERT_EQ(sent["paths"].size(), 2000u);
  EXPECT_EQ(sent["paths"][0], "f0000");
  EXPECT_EQ(sent["paths"][1999], "f1999");
}

TEST_F(GuardWithServer, PreCommitHookStopsARealCommit) {
  // The plug-in's run script, which the hook finds through the launcher file.
  std::string run = dir_->path() + "/plugin/run";
  writeText(run, "#!/bin/sh\nexec " + programPath() + " \"$@\"\n");
  fs::permissions(run, fs::perms(0755));
  writeText(file("launcher"), run + "\n");
  ASSERT_EQ(crew::test::run({programPath(), "guard", "install", repo_}, childEnv()).status, 0);
  stage({"a.txt"});
  reply("POST", "/api/david/v1/guard", 200, overlaps());
  Ran commit = crew::test::run({"/usr/bin/git", "-C", repo_, "commit", "-q", "-m", "x"}, childEnv());
  EXPECT_NE(commit.status, 0);
  EXPECT_NE(commit.err.find("@ana is working on a.txt"), std::string::npos) << commit.err;
  control("DELETE", "/_control/replies");
  reply("POST", "/api/david/v1/guard", 200, Json{{"overlaps", Json::array()}});
  commit = crew::test::run({"/usr/bin/git", "-C", repo_, "commit", "-q", "-m", "x"}, childEnv());
  EXPECT_EQ(commit.status, 0) << commit.err;
}

// `serve` answers each request with its id exactly as it came; whatever else
// the request holds is read as it always was.

}  // namespace
}  // namespace crew
