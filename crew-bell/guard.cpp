/*
 * Runs the guard command and the hook it installs. guardMain picks the action; installing writes a
 * small shell script at the place git names for hooks, and that script finds the program again
 * through the launcher file and runs "guard check". A check then goes from the staged paths to the
 * team server and back to lines on the terminal. The exit status is the verdict: 1 stops the
 * commit, and whatever keeps the check from finishing ends in 0, so a server that is down or a
 * user who is signed out never blocks work.
 */
#include "guard.h"

#include "client.h"
#include "loose.h"
#include "platform.h"
#include "sessions.h"
#include "settings.h"
#include "signin.h"
#include "statedir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cmath>
#include <ctime>

namespace crew {

namespace {

// Must stay equal to the second line of hookScript: install and uninstall know a hook as their own
// only by finding this text in it. If it changes, hooks already in repositories count as foreign
// and are neither replaced nor removed.
constexpr const char* kMarker = "# kelvra-teams-guard";

// Unset reads as empty, which is the blocking mode. Letter case does not matter, so "WARN" works
// like "warn".
std::string guardMode() {
  const char* v = std::getenv("KELVRA_DAVID_GUARD");
  return lowerAscii(v ? v : "");
}

void line(std::FILE* out, const std::string& text) {
  std::fputs((text + "\n").c_str(), out);
  std::fflush(out);
}

// Holds the path of the run script on one line. Hooks read it at each commit instead of carrying
// the path themselves, so when the program moves, rewriting this one file is enough for all
// repositories.
std::string launcherFile() { return path("launcher"); }

// Relies on a slash being there, which hookFile ensures by ending its answer in "/pre-commit".
std::string hooksFolderOf(const std::string& hook) { return hook.substr(0, hook.rfind('/')); }

// The latest moment a claim's end is shown for: 9999-12-31 23:59:59 UTC. A
// later end (or one that is no finite number) is no end anyone waits for, so
// it is left out like a claim without an end; it also keeps the conversion to
// time_t within range.
constexpr double kLatestUntil = 253402300799.0;

// Why an overlap of the server's answer cannot be shown, or empty when it can.
// The answer stops commits, so anything but the expected shape is refused as
// a whole rather than shown as a line naming nobody.
std::string overlapProblem(const Json& o) {
  if (!o.is_object()) return "an overlap is not an object";
  const Json& user = member(o, "username");
  if (!user.is_string()) return "an overlap has no username";
  std::string name = user.get<std::string>();
  // A lone "@" is refused too, because describeOverlap drops a leading "@" and would be left with
  // no name.
  if (name.empty() || name == "@") return "an overlap has no username";
  for (const char* key : {"summary", "branch", "team"}) {
    const Json& v = member(o, key);
    if (!v.is_null() && !v.is_string()) return std::string("an overlap's ") + key + " is not a text";
  }
  const Json& paths = member(o, "paths");
  if (!paths.is_null()) {
    if (!paths.is_array()) return "an overlap's paths are not a list";
    for (const auto& p : paths) {
      if (!p.is_string()) return "an overlap's paths are not all texts";
    }
  }
  const Json& until = member(o, "until");
  if (!until.is_null() && !until.is_number()) return "an overlap's until is not a number";
  return {};
}

}  // namespace

std::string terminalText(std::string_view text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string valid = validUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // Newline and tab fall under this as well: "a\nb" comes out as one line with a replacement
    // between the letters.
    if (c < 0x20 || c == 0x7f) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F: after validUTF8 the byte after 0xC2 is a continuation
      // byte, so only these two-byte forms are the C1 controls.
      out += kReplacement;
      // Steps over the second byte of the pair, so one control character gives one replacement and
      // no stray continuation byte is left behind.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> git(const std::string& repo, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"git", "-C", repo};
  argv.insert(argv.end(), words.begin(), words.end());
  Captured c = capture(argv);
  // The output is returned untrimmed, since stagedPaths depends on its exact bytes; hookFile trims
  // for itself.
  if (c.status == 0) return std::move(c.out);
  std::string err(trimSpace(c.err));
  // git may fail without a word; then the error of running it is used, and failing that, its exit
  // status, so the message is never empty.
  if (err.empty()) err = c.error.empty() ? "git exited with status " + std::to_string(c.status) : c.error;
  return Status(ErrorCode::io, err);
}

// With -z git ends each name with a NUL and does not quote unusual ones, so names with spaces,
// newlines or non-ASCII letters arrive as they are. With --no-renames a renamed file is listed
// under both its old and its new name, so a claim on either is found.
Result<std::vector<std::string>> stagedPaths(const std::string& repo) {
  Result<std::string> r = git(repo, {"diff", "--cached", "--name-only", "-z", "--no-renames"});
  if (!r.ok()) return r.status();
  const std::string& out = *r;
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nul = out.find('\0', start);
    // Output that does not end in a NUL still yields its last name. For "a\0b\0" start goes 0, 2,
    // 4 and the loop ends at the size, 4.
    if (nul == std::string::npos) nul = out.size();
    if (nul > start) paths.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  return paths;
}

// Asking git, rather than assuming .git/hooks, also covers linked worktrees and a configured
// core.hooksPath.
Result<std::string> hookFile(const std::string& repo) {
  // An empty repository is this folder's: joined as it is, git's relative
  // answer would name a hooks folder at the root of the file system.
  const std::string dir = repo.empty() ? "." : repo;
  Result<std::string> r = git(dir, {"rev-parse", "--git-path", "hooks"});
  if (!r.ok()) return Status(ErrorCode::invalid, dir + " is not inside a git repository");
  std::string hooks(trimSpace(*r));
  // A relative answer is relative to dir, not to this process's folder: for "/w/app", ".git/hooks"
  // becomes "/w/app/.git/hooks/pre-commit".
  if (hooks.empty() || hooks.front() != '/') hooks = dir + "/" + hooks;
  return cleanPath(hooks) + "/pre-commit";
}

// The script lets the commit pass when the launcher file is missing or names a script that is
// gone. After the check only status 1 stops the commit; a crash or a usage error (2) also passes.
std::string hookScript() {
  return "#!/bin/sh\n"
         "# kelvra-teams-guard\n"
         "# Checks staged files against teammates' Kelvra David claims. Skip once with\n"
         "# git commit --no-verify; remove with: kelvra-crew-bell guard uninstall\n"
         "run=\"$(cat " +
         shellQuote(launcherFile()) +
         " 2>/dev/null)\"\n"
         "[ -n \"$run\" ] && [ -f \"$run\" ] || exit 0\n"
         "sh \"$run\" guard check\n"
         "[ $? -eq 1 ] && exit 1\n"
         "exit 0\n";
}

void rememberLauncher() {
  std::string exe = ownExecutable();
  if (exe.empty()) return;
  std::string run = guardProgram(exe);
  struct stat st;
  // A run script that does not exist is not recorded, so an earlier, working record is kept.
  if (::stat(run.c_str(), &st) != 0) return;
  auto current = readFile(launcherFile());
  if (current && trimSpace(*current) == run) return;
  // The first command on a new computer comes before anything made the state
  // directory or its parents.
  prepare();
  replaceFileContents(launcherFile(), run + "\n");
}

Result<Json> guardRequest(const std::string& tok, const std::vector<std::string>& paths, const std::string& team) {
  Json body = {{"paths", paths}};
  if (!team.empty()) body["team"] = team;
  auto encoded = encodeJSON(body);
  auto req = newRequest("POST", settings().server + "/api/david/v1/guard", encoded,
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tok}});
  if (!req || !encoded) return Status(ErrorCode::invalid, "invalid guard request");
  // Bounds how long a commit waits on one request, in seconds. guardCheck may send a second one
  // after a 401.
  req->timeout = 8;
  req->maxBody = 4194304;
  HttpResponse r = net().send(*req);
  if (!r.ok()) return r.error;
  // The status code travels in the error, where guardCheck looks for 401.
  if (r.status >= 400) return Status::http(r.status);
  auto v = parseObject(r.body);
  // The conditional makes a temporary that the reference keeps alive, so overlaps is valid even
  // when there was no object to look in.
  const Json& overlaps = v ? member(*v, "overlaps") : Json();
  if (!v || !(overlaps.is_array() || overlaps.is_null())) {
    return Status(ErrorCode::parse, "the guard reply is not readable");
  }
  // A missing or null list means no overlaps; callers get an array either way and can test it with
  // empty().
  if (overlaps.is_null()) return Json::array();
  for (const auto& o : overlaps) {
    if (std::string problem = overlapProblem(o); !problem.empty()) {
      return Status(ErrorCode::parse, "the guard reply is not readable: " + problem);
    }
  }
  return overlaps;
}

// Gives a line such as "  @ann is working on a.c, b.c (fix login, branch fix, claim until Tue
// 14:30, team core)", leaving out the details that are missing. Each text from the server goes
// through terminalText before it is joined in.
std::string describeOverlap(const Json& o) {
  std::string user = stringOrEmpty(member(o, "username"));
  if (!user.empty() && user.front() == '@') user.erase(0, 1);
  std::vector<std::string> paths;
  const Json& list = member(o, "paths");
  if (list.is_array()) {
    for (const auto& p : list) paths.push_back(terminalText(stringOrEmpty(p)));
  }
  std::string out = "  @" + terminalText(user) + " is working on " + join(paths, ", ");
  std::vector<std::string> extra;
  if (std::string s = stringOrEmpty(member(o, "summary")); !s.empty()) extra.push_back(terminalText(s));
  if (std::string b = stringOrEmpty(member(o, "branch")); !b.empty()) extra.push_back("branch " + terminalText(b));
  if (double until = numberOr(member(o, "until"), 0); std::isfinite(until) && until > 0 && until <= kLatestUntil) {
    std::time_t t = static_cast<std::time_t>(until);
    struct tm tm;
    // The end is shown in the time zone of the person committing.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%a %H:%M", &tm);
    extra.push_back(std::string("claim until ") + buf);
  }
  if (std::string t = stringOrEmpty(member(o, "team")); !t.empty()) extra.push_back("team " + terminalText(t));
  if (!extra.empty()) out += " (" + join(extra, ", ") + ")";
  return out;
}

int guardCheck(const std::string& repo, const std::string& team, std::FILE* out) {
  std::string mode = guardMode();
  if (mode == "off" || mode == "0") return 0;
  auto staged = stagedPaths(repo);
  if (!staged.ok()) {
    line(out, "Kelvra David guard: could not read the staged files: " + staged.status().message());
    return 0;
  }
  std::vector<std::string>& paths = *staged;
  if (paths.empty()) return 0;
  // Keeps the request bounded; paths after the first 2000 are not asked about.
  if (paths.size() > 2000) paths.resize(2000);
  // Without a token the commit passes silently, so people who never signed in are not bothered at
  // each commit.
  Result<std::string> t = accessToken(false);
  if (!t.ok()) return 0;
  Result<Json> overlaps = guardRequest(*t, paths, team);
  // The token may have expired, so the question is put once more with a refreshed one. A second
  // 401 is reported below like other errors.
  if (overlaps.status().httpStatus() == 401) {
    Result<std::string> again = accessToken(true);
    if (again.status().code() == ErrorCode::signedOut) return 0;
    // A refresh that failed for another reason than being signed out takes the place of the 401,
    // so that the message names it.
    overlaps = again.ok() ? guardRequest(*again, paths, team) : Result<Json>(again.status());
  }
  if (!overlaps.ok()) {
    // The error may quote the server (a URL it announced, say).
    line(out, "Kelvra David guard: could not check claims, committing: " + terminalText(overlaps.status().message()));
    return 0;
  }
  if (overlaps->empty()) return 0;
  line(out, "Kelvra David: a teammate has claimed files in this commit.");
  for (const auto& o : *overlaps) line(out, describeOverlap(o));
  if (mode == "warn") {
    line(out, "KELVRA_DAVID_GUARD=warn, so the commit goes ahead.");
    return 0;
  }
  line(out, "Talk to them first (david_send), or commit anyway with git commit --no-verify.");
  return 1;
}

Result<std::string> guardInstall(const std::string& repo) {
  rememberLauncher();
  struct stat st;
  // rememberLauncher reports nothing, so this tests its outcome. A record left by an earlier run
  // is enough.
  if (::stat(launcherFile().c_str(), &st) != 0) {
    return Status(ErrorCode::invalid, "run this from the Kelvra David plugin so the hook can find it");
  }
  Result<std::string> hook = hookFile(repo);
  if (!hook.ok()) return hook;
  // Only a hook this program wrote is ever replaced: anything in the hook's
  // place (unreadable, a dangling link) that does not carry the marker stays.
  if (::lstat(hook->c_str(), &st) == 0) {
    auto text = readFile(*hook);
    if (!text || text->find(kMarker) == std::string::npos) {
      return Status(ErrorCode::invalid,
                    *hook + " already has a pre-commit hook. Add this line to it to check claims too: run=\"$(cat " +
                        shellQuote(launcherFile()) + ")\"; sh \"$run\" guard check; [ $? -eq 1 ] && exit 1");
    }
  }
  std::string folder = hooksFolderOf(*hook);
  // Creates each missing parent in turn: "/w", "/w/app", "/w/app/.git" and so on. Results are
  // ignored because existing folders fail here too; a folder that really could not be made shows
  // up when the hook is written.
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
  }
  Status err = replaceFileContents(*hook, hookScript());
  if (err.failed()) return err;
  ::chmod(hook->c_str(), 0755);
  return hook;
}

// Removes the hook alone. The launcher file stays, as hooks in other repositories read it.
Result<std::string> guardUninstall(const std::string& repo) {
  Result<std::string> hook = hookFile(repo);
  if (!hook.ok()) return hook;
  auto text = readFile(*hook);
  if (!text) return Status(ErrorCode::invalid, "no pre-commit hook in " + hooksFolderOf(*hook));
  if (text->find(kMarker) == std::string::npos) {
    return Status(ErrorCode::invalid, *hook + " was not written by Kelvra David; left as it is");
  }
  if (::unlink(hook->c_str()) != 0) return Status(ErrorCode::io, errnoText(errno));
  return hook;
}

int guardMain(const std::vector<std::string>& words) {
  std::string sub = words.empty() ? "check" : words[0];
  std::string team, repo = ".";
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--team" && i + 1 < words.size()) {
      team = words[++i];
    } else {
      repo = words[i].empty() ? "." : words[i];
    }
  }
  // Checks print to stderr, the other actions to stdout.
  if (sub == "check") return guardCheck(repo, team, stderr);
  if (sub == "install") {
    Result<std::string> r = guardInstall(repo);
    if (!r.ok()) {
      line(stdout, "Kelvra David guard not installed: " + r.status().message());
      return 1;
    }
    line(stdout, "Kelvra David guard installed: " + *r);
    return 0;
  }
  if (sub == "uninstall") {
    Result<std::string> r = guardUninstall(repo);
    if (!r.ok()) {
      line(stdout, "Kelvra David guard: " + r.status().message());
      return 1;
    }
    line(stdout, "Kelvra David guard removed: " + *r);
    return 0;
  }
  line(stdout, "usage: kelvra-teams guard check|install|uninstall [repo] [--team T]");
  return 2;
}

}  // namespace crew
