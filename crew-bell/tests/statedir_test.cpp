/*
 * Exercises the state directory on a real file system: where it lies, the modes of what is made in
 * it, and how files there are appended to, replaced, read, logged to, claimed and locked. Most
 * tests call prepare first, since it makes the directory and its subfolders; a few leave it out to
 * see what happens without them. Results are checked through the files themselves, by their bytes
 * and modes. Claims and locks are also tried from a second process, the state-helper program.
 */
#include "statedir.h"

#include "jsonlines.h"
#include "platform.h"
#include "settings.h"
#include "test_util.h"

#include <sys/stat.h>
#include <filesystem>
#include <regex>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class StateDir : public StateTest {};

// Looks at the names directly in dir and not in its subfolders. An empty result after a write
// shows that its temporary file was renamed or removed.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".ombrel-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(StateDir, PrepareMakesPrivateDirectoryWithSubfolders) {
  fs::create_directories(home());
  // The directory exists already and is open to others; prepare has to tighten it to 0700, not
  // just leave it because it is there.
  fs::permissions(home(), fs::perms(0755));
  prepare();
  EXPECT_EQ(modeOf(home()), 0700u);
  for (const char* sub : {"sessions", "claims", "mail", "waiters", "active"}) {
    EXPECT_TRUE(fs::is_directory(file(sub))) << sub;
  }
  EXPECT_FALSE(exists(file("brief-sessions")));
  EXPECT_FALSE(exists(file("chat-cache")));
}

TEST_F(StateDir, MissingParentsAndSubfoldersArePrivateWhateverTheUmask) {
  std::string deep = dir_->path() + "/a/b/state";
  UseStateDirectory placed(deep);
  // With a umask of 0 the system takes no bits away, so the modes seen below are those the code
  // asked for. The umask belongs to the whole process and is put back right after.
  mode_t old = ::umask(0);
  prepare();
  ::umask(old);
  for (const std::string& d : {dir_->path() + "/a", dir_->path() + "/a/b", deep}) EXPECT_EQ(modeOf(d), 0700u) << d;
  for (const char* sub : {"sessions", "claims", "mail", "waiters", "active"}) {
    EXPECT_EQ(modeOf(deep + "/" + sub), 0700u) << sub;
  }
}

TEST_F(StateDir, PathsFollowThePlacedDirectoryElseTheSettings) {
  std::string other = dir_->path() + "/other";
  {
    // The placed directory counts until the end of this block, and the claim made here must not
    // touch the usual home, which is not even created.
    UseStateDirectory placed(other);
    EXPECT_EQ(path(), other);
    EXPECT_EQ(path("claims", std::string("x")), other + "/claims/x");
    prepare();
    EXPECT_TRUE(claim("k"));
    EXPECT_TRUE(fs::is_directory(other + "/claims/k"));
    EXPECT_FALSE(exists(home()));
  }
  // The test's own again, once that one is gone.
  EXPECT_EQ(path("claims"), home() + "/claims");
  // With none placed, the settings name it, and name it anew when they are
  // read again.
  state_.reset();
  EXPECT_EQ(path("claims"), home() + "/claims");
  setEnv("KELVRA_DAVID_LISTENER_HOME", other);
  // The changed variable has no effect yet, because the settings were read before; reloadSettings
  // makes it count.
  EXPECT_EQ(path("claims"), home() + "/claims");
  reloadSettings();
  EXPECT_EQ(path("claims"), other + "/claims");
  EXPECT_EQ(stateDirectory().root(), other);
}

TEST_F(StateDir, AppendAfterABrokenLastLineStartsANewLine) {
  prepare();
  // A writer killed mid-line left half a record without its newline.
  writeText(file("pending.jsonl"), "{\"id\":\"1\"}\n{\"id\":\"2\",\"te");
  // The append first ends the broken line. Without that, record 3 would be glued to the fragment
  // of record 2 and both would be unreadable; this way only 2 is lost.
  ASSERT_TRUE(appendLine("pending.jsonl", "pending", Json{{"id", "3"}}));
  ASSERT_TRUE(appendLines("pending.jsonl", "pending", {Json{{"id", "4"}}, Json{{"id", "5"}}}));
  std::vector<std::string> ids;
  for (const auto& n : parseLines(readText(file("pending.jsonl")))) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4", "5"}));
  // A file that ends properly gets no empty line.
  writeText(file("x.jsonl"), "{}\n");
  appendLine("x.jsonl", "x", Json{{"a", 1}});
  EXPECT_EQ(readText(file("x.jsonl")), "{}\n{\"a\":1}\n");
}

TEST_F(StateDir, StaleTemporaryFilesAreRemoved) {
  prepare();
  writeText(file(".ombrel-123"), "old");
  writeText(file("active/.ombrel-456"), "old");
  writeText(file(".ombrel-789"), "a writer's, just now");
  // Two minutes is old enough to be removed, in the main folder and in a subfolder. The file
  // written just now stays, since its writer may still be about to rename it.
  auto past = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::last_write_time(file(".ombrel-123"), past);
  fs::last_write_time(file("active/.ombrel-456"), past);
  removeStaleTemps();
  EXPECT_FALSE(exists(file(".ombrel-123")));
  EXPECT_FALSE(exists(file("active/.ombrel-456")));
  EXPECT_TRUE(exists(file(".ombrel-789")));
}

TEST_F(StateDir, AtomicReplacementWritesMode0600) {
  prepare();
  // The second call replaces an existing file, the first creates it; both must end in mode 0600.
  ASSERT_TRUE(replaceFileContents(file("x.json"), "one").ok());
  ASSERT_TRUE(replaceFileContents(file("x.json"), "two").ok());
  EXPECT_EQ(readText(file("x.json")), "two");
  EXPECT_EQ(modeOf(file("x.json")), 0600u);
  EXPECT_TRUE(temporaryFiles(home()).empty());
}

TEST_F(StateDir, FailedReplacementKeepsOldContentAndLeavesNoTemporaryFile) {
  prepare();
  // A directory in the target's place makes the rename fail.
  fs::create_directories(file("target/inside"));
  Status err = replaceFileContents(file("target"), "new");
  EXPECT_EQ(err.code(), ErrorCode::io);
  // The message begins with the step that failed, so the log tells a failed rename from other
  // errors.
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_TRUE(fs::is_directory(file("target/inside")));
  EXPECT_TRUE(temporaryFiles(home()).empty());

  // A folder that does not exist: nothing is created.
  EXPECT_EQ(replaceFileContents(file("missing/x.json"), "new").code(), ErrorCode::io);
  EXPECT_FALSE(exists(file("missing")));

  // A value that cannot be encoded leaves the file alone.
  writeText(file("v.json"), "{\"old\":1}");
  // NaN has no form in JSON. The error comes before the file is touched, so the old content stays.
  EXPECT_EQ(writeJSONFile(file("v.json"), Json(std::nan(""))).code(), ErrorCode::invalid);
  EXPECT_EQ(readText(file("v.json")), "{\"old\":1}");
  // writeJSON gives false instead of a status and puts the reason into the log.
  EXPECT_FALSE(writeJSON("missing/y.json", Json::object()));
  EXPECT_NE(readText(file("listener.log")).find("could not write missing/y.json: "), std::string::npos);
}

TEST_F(StateDir, ReadJSONOnlyGivesObjects) {
  prepare();
  // Text after a complete object makes the whole file unreadable, and valid JSON of another type,
  // such as a list or a text, also gives nothing.
  struct Case {
    const char* content;
    bool object;
  } cases[] = {{"{\"a\":1}", true}, {"[1,2]", false},       {"not json", false},
               {"", false},         {"{\"a\":1} {", false}, {"\"text\"", false}};
  for (const auto& c : cases) {
    writeText(file("f.json"), c.content);
    EXPECT_EQ(readJSON("f.json").has_value(), c.object) << c.content;
  }
  EXPECT_FALSE(readJSON("none.json").has_value());
}

TEST_F(StateDir, UpdateStateCreatesAndRepairs) {
  prepare();
  auto s = updateState([](Json& st) { st["held"] = 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(readText(file("state.json")), "{\"held\":1}");
  EXPECT_EQ(modeOf(file("state.json")), 0600u);

  // A damaged file counts as empty, so the result holds just the field set by this edit.
  writeText(file("state.json"), "{damaged");
  s = updateState([](Json& st) { st["receiving"] = "off"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(readText(file("state.json")), "{\"receiving\":\"off\"}");
}

TEST_F(StateDir, UpdateStateReportsAWriteThatFailed) {
  prepare();
  fs::create_directories(file("state.json/blocker"));
  EXPECT_FALSE(updateState([](Json& st) { st["held"] = 1; }).has_value());
}

TEST_F(StateDir, LogLinesAndRotation) {
  prepare();
  logf("hello %s %d", "world", 7);
  std::string log = readText(file("listener.log"));
  // The number in brackets between the time and the message is matched as digits only.
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] hello world 7\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_EQ(modeOf(file("listener.log")), 0644u);

  // Exactly 512000 bytes: not rotated.
  writeText(file("listener.log"), std::string(512000, 'x'));
  logf("a");
  EXPECT_FALSE(exists(file("listener.log.1")));
  // One byte more: moved away before the next line.
  writeText(file("listener.log"), std::string(512001, 'x'));
  logf("b");
  // The size is checked before the line is written: the old 512001 bytes move to listener.log.1
  // untouched, and "b" lands in the new file.
  EXPECT_EQ(fs::file_size(file("listener.log.1")), 512001u);
  EXPECT_TRUE(readText(file("listener.log")).ends_with("] b\n"));
}

TEST_F(StateDir, LogWithoutDirectoryIsDropped) {
  // Logging does not make the directory; before prepare the line is simply lost.
  logf("nowhere");
  EXPECT_FALSE(exists(home()));
}

TEST_F(StateDir, ClaimsAreOneShotAcrossProcesses) {
  prepare();
  // An empty key cannot be claimed, not even the first time.
  EXPECT_FALSE(claim(""));
  EXPECT_TRUE(claim("team/thread:42"));
  EXPECT_TRUE(fs::is_directory(file("claims/team_thread_42")));
  EXPECT_FALSE(claim("team/thread:42"));
  // A slash and a colon both turn into an underscore in the folder name, so this different key
  // meets the same folder and counts as taken.
  EXPECT_FALSE(claim("team_thread_42"));
  // The claim is a folder on disk, so another process sees it too, and the other way round.
  Ran r = run({helperPath("state-helper"), "claim", "team/thread:42"}, childEnv());
  EXPECT_EQ(r.out, "0\n");
  r = run({helperPath("state-helper"), "claim", "fresh"}, childEnv());
  EXPECT_EQ(r.out, "1\n");
  EXPECT_FALSE(claim("fresh"));
}

TEST_F(StateDir, NamedLockExcludesOtherProcesses) {
  prepare();
  std::string trace = dir_->path() + "/trace";
  auto env = childEnv();
  Child a({helperPath("state-helper"), "hold", "state", "300", trace}, env);
  Child b({helperPath("state-helper"), "hold", "state", "300", trace}, env);
  // And this process too, between them.
  bool ran = locked("state", [&] { writeText(trace + ".self", "x"); });
  EXPECT_TRUE(ran);
  ASSERT_EQ(a.wait(10), 0);
  ASSERT_EQ(b.wait(10), 0);
  std::string t = readText(trace);
  std::istringstream in(t);
  // Which child gets the lock first is left open, so the pids are compared with each other and not
  // with a or b.
  std::string w1, p1, w2, p2, w3, p3, w4, p4;
  in >> w1 >> p1 >> w2 >> p2 >> w3 >> p3 >> w4 >> p4;
  // If the lock let both in, the 300 ms sleeps would overlap and the trace would read in, in, out,
  // out. Each "in" must be followed by the "out" of the same pid.
  EXPECT_EQ(w1, "in");
  EXPECT_EQ(w2, "out");
  EXPECT_EQ(p1, p2) << t;
  EXPECT_EQ(w3, "in");
  EXPECT_EQ(w4, "out");
  EXPECT_EQ(p3, p4) << t;
  EXPECT_EQ(modeOf(file("state.lock")), 0644u);
}

TEST_F(StateDir, LockWithoutDirectoryStillRunsTheAction) {
  bool ran = false;
  // With no directory there is no place for a lock file, yet the action runs and locked reports
  // true.
  EXPECT_TRUE(locked("state", [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(StateDir, LockFileDoesNotLeakIntoChildren) {
  prepare();
  // Starts as true, so the test also fails if the action does not run.
  bool leaked = true;
  locked("state", [&] {
    // A child started while the lock is held sees no lock file among its
    // open descriptors.
    Ran r = run({"/bin/sh", "-c", "ls -l /proc/$$/fd"}, childEnv());
    // In the command, $$ is the shell's own pid, so the listing shows what the child inherited.
    leaked = r.out.find("state.lock") != std::string::npos;
  });
  EXPECT_FALSE(leaked);
}

}  // namespace
}  // namespace crew
