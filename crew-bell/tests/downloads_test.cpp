/*
 * Checks how a file offered by the team server ends up in the downloads folder: the name it gets,
 * the folder chosen, and the transfer itself through a real hub process. For a transfer, a test
 * scripts the storage with plan(), queues the team server's answer with offer(), calls start(),
 * and polls with finished() until the transfer is done or failed. Storage plays the file server on
 * a port of its own, taking one Step for each request and recording what was asked. The results
 * are then read from the transfer, the folder, the recorded requests and the activity lines. The
 * last tests use the local team server's own storage in place of the scripted one.
 */
#include "downloads.h"

#include "digest.h"
#include "jsonlines.h"
#include "loose.h"
#include "statedir.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace crew {
namespace {

namespace fs = std::filesystem;
using test::exists;
using test::LoopbackServer;
using test::readText;
using test::sendAll;
using test::writeText;

// --- names ---------------------------------------------------------------

TEST(DownloadNames, SafeName) {
  // Holds 199 bytes in spite of its name. With the three-byte euro sign added, the character would
  // take bytes 200 to 202, so the 200-byte limit drops all of it and 199 remain. After 197 bytes
  // the same character ends exactly at 200 and stays, and only the "z" goes.
  std::string long200(199, 'a');
  std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    // Several cases fix the order of the steps. Invisible characters go before leading dots and
    // spaces are trimmed, or the override before " .hidden" would shield them; they also go before
    // the length is measured. In "../../etc/passwd" the first two dots are trimmed and each slash
    // becomes "_", which gives "_.._etc_passwd".
    std::string given, saved;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"...", "file"},
      {"   ", "file"},
      {"", "file"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"  .hidden  ", "hidden"},
      {"tab\there\x7f\x01.txt", "tabhere.txt"},
      {"\n\t", "file"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x')},
      // The character across the 200th byte goes whole.
      {long200 + euro, long200},
      {std::string(197, 'b') + euro + "z", std::string(197, 'b') + euro},
      // What a name would show other than it is, or not at all: right-to-left
      // overrides and isolates, marks, zero-width and other format
      // characters, C1 controls, line and paragraph separators.
      {"\u202Etxt.exe", "txt.exe"},
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2066a\u2069\u2067b\u2069\u2068c\u2069.txt", "abc.txt"},
      {"\u202A\u202B\u202C\u202Dd\u200E\u200F\u061C.txt", "d.txt"},
      {"re\u200Bport\u2060.pdf\uFEFF", "report.pdf"},
      {"soft\u00ADhyphen\u180E", "softhyphen"},
      {"tag\U000E0041\U000E007F\U000E0001s", "tags"},
      {"c1\u0085\u009B\u0080", "c1"},
      {"line\u2028para\u2029", "linepara"},
      {"\u202E", "file"},
      {"\u202E .hidden", "hidden"},
      {"\u200B" + std::string(200, 'x'), std::string(200, 'x')},
      // Other text stays as it came, bytes that are no UTF-8 too.
      {"na\u00EFve \u65E5\u672C \u0634\u0627\u0647 \U0001F600.txt",
       "na\u00EFve \u65E5\u672C \u0634\u0627\u0647 \U0001F600.txt"},
      {"\xFF\xFE\xE2\x80.txt", "\xFF\xFE\xE2\x80.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.given), c.saved) << c.given;
}

class DownloadFolders : public test::StateTest {};

TEST_F(DownloadFolders, FreePath) {
  std::string d = dir_->path() + "/dl";
  fs::create_directories(d);
  // Gives the name without the folder, or an empty string after recording the failure. Asking
  // reserves nothing: a name becomes taken when the test writes a file, a part file or a link
  // under it.
  auto free = [&](const std::string& name) {
    auto p = freePath(d, name);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? p->substr(d.size() + 1) : std::string();
  };
  EXPECT_EQ(free("report.pdf"), "report.pdf");
  writeText(d + "/report.pdf", "x");
  EXPECT_EQ(free("report.pdf"), "report (2).pdf");
  // A download running under a name keeps it taken.
  writeText(d + "/report (2).pdf.ombrel-part", "x");
  EXPECT_EQ(free("report.pdf"), "report (3).pdf");
  writeText(d + "/notes", "x");
  EXPECT_EQ(free("notes"), "notes (2)");
  writeText(d + "/archive.tar.gz", "x");
  // The number goes before the last extension, so ".tar" counts as part of the stem.
  EXPECT_EQ(free("archive.tar.gz"), "archive.tar (2).gz");
  writeText(d + "/only.ombrel-part", "x");
  // No file named "only" exists, but its part file alone is enough to hold the name.
  EXPECT_EQ(free("only"), "only (2)");
  // A link that points nowhere still holds its name.
  fs::create_symlink(d + "/nowhere", d + "/gone.txt");
  // The check has to look at the link itself. Following it would report that nothing is there and
  // hand out a name that is in use.
  EXPECT_EQ(free("gone.txt"), "gone (2).txt");
  fs::create_directory(d + "/folder");
  EXPECT_EQ(free("folder"), "folder (2)");

  // A hub's start takes away the part files nobody writes, those of a hub
  // that was killed: one a download holds stays, and so does all else.
  prepare();
  // removeStaleParts() takes no folder and finds it through this variable, so it must be set
  // before the call.
  setEnv("KELVRA_DAVID_DOWNLOADS", d);
  writeText(d + "/stale.bin.ombrel-part", "x");
  writeText(d + "/held.bin.ombrel-part", "x");
  int held = ::open((d + "/held.bin.ombrel-part").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock is what tells a running download from a dead one. The descriptor stays open until
  // after the clean-up, because closing it would give up the lock.
  ASSERT_EQ(lockFile(held, false), 0);
  // Near misses that must survive: a name that is nothing but the suffix, the suffix in the middle
  // of a name, and below a directory and a link that end in it but are not regular files.
  writeText(d + "/.ombrel-part", "x");
  writeText(d + "/kept.ombrel-part.txt", "x");
  fs::create_directory(d + "/dir.ombrel-part");
  fs::create_symlink(d + "/notes", d + "/link.ombrel-part");
  removeStaleParts();
  ::close(held);
  for (const char* kept : {"held.bin.ombrel-part", ".ombrel-part", "kept.ombrel-part.txt", "dir.ombrel-part",
                           "link.ombrel-part", "notes"}) {
    // symlink_status looks at the entry itself, so the link is judged by its own presence and not
    // by its target's.
    EXPECT_TRUE(fs::exists(fs::symlink_status(d + "/" + kept))) << kept;
  }
  for (const char* gone : {"stale.bin.ombrel-part", "report (2).pdf.ombrel-part", "only.ombrel-part"}) {
    EXPECT_FALSE(fs::exists(d + "/" + gone)) << gone;
  }
  // The three are stale.bin and the two part files left from the naming checks above, "report
  // (2).pdf" and "only".
  EXPECT_NE(readText(file("listener.log")).find("removed 3 part files of downloads that ended with their hub"),
            std::string::npos);
  // A folder that is not there is nothing to clean.
  setEnv("KELVRA_DAVID_DOWNLOADS", d + "/missing");
  removeStaleParts();
  EXPECT_FALSE(fs::exists(d + "/missing"));

  // When a name's existence cannot be told, the search ends with why.
  auto inFile = freePath(d + "/report.pdf", "x");
  // The parent is a regular file, so the lookup fails with an error other than "no such file".
  // Taking every failed lookup for a free name would return a path that can never be created.
  ASSERT_FALSE(inFile.ok());
  EXPECT_NE(inFile.status().message().find("not a directory"), std::string::npos) << inFile.status().message();
  // A link to itself cannot be resolved, which is another lookup error that must not pass for a
  // free name.
  fs::create_symlink(d + "/loop", d + "/loop");
  EXPECT_FALSE(freePath(d + "/loop", "x").ok());
}

TEST_F(DownloadFolders, WhereDownloadsGo) {
  // Both variables are cleared so that settings of the machine running the test cannot decide the
  // result. Each block below then adds a source that outranks the ones before it: the user-dirs
  // file under the home folder, the one under XDG_CONFIG_HOME, and last the program's own
  // variable.
  setEnv("KELVRA_DAVID_DOWNLOADS", std::nullopt);
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloadsFolder(), userHome() + "/Downloads");

  fs::create_directories(userHome() + "/.config");
  // The value needs two steps to read: $HOME is replaced by the home folder, and the backslashes
  // before the inner quotes are removed.
  writeText(userHome() + "/.config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Fetched \\\"here\\\"\"\n");
  EXPECT_EQ(downloadsFolder(), userHome() + "/Fetched \"here\"");

  std::string config = dir_->path() + "/config";
  fs::create_directories(config);
  // The relative path comes last and would win if later lines simply replaced earlier ones. It is
  // skipped, so the absolute one stands.
  writeText(config + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\nXDG_DOWNLOAD_DIR=\"relative/ignored\"\n");
  setEnv("XDG_CONFIG_HOME", config);
  EXPECT_EQ(downloadsFolder(), "/srv/in");

  // Set but empty counts as not set, and the user-dirs file still decides.
  setEnv("KELVRA_DAVID_DOWNLOADS", "");
  EXPECT_EQ(downloadsFolder(), "/srv/in");
  setEnv("KELVRA_DAVID_DOWNLOADS", "/var/dl");
  EXPECT_EQ(downloadsFolder(), "/var/dl");
}

// --- storage on an origin of its own ---------------------------------------

// How the storage answers one GET.
struct Step {
  // A Step left at its defaults sends the file and honours Range. cut and holdAt use -1 for "off"
  // because 0 is a usable position, namely before the first body byte.
  int status = 0;  // a refusal with this status and body
  std::string body;
  // Counted from the start of this answer's body, not of the file: after a Range request, byte 0
  // is the first byte of the rest.
  std::int64_t cut = -1;     // end the connection after this many body bytes
  std::int64_t holdAt = -1;  // wait there for release(), or for ever with stall
  bool stall = false;
  bool ignoreRange = false;  // the whole file with 200
  bool noLength = false;     // no Content-Length: the end is the connection's
  // For a request from 1048576, a shift of 7 answers from 1048583 and a shift of -1 from 1048575.
  std::int64_t shift = 0;    // a 206 that starts this far from the asked offset

  Step refuse(int s, std::string b) const {
    return with([&](Step& x) { x.status = s, x.body = std::move(b); });
  }
  Step cutAt(std::int64_t n) const {
    return with([&](Step& x) { x.cut = n; });
  }
  Step holdAtByte(std::int64_t n) const {
    return with([&](Step& x) { x.holdAt = n; });
  }
  Step stallAt(std::int64_t n) const {
    return with([&](Step& x) { x.holdAt = n, x.stall = true; });
  }
  Step wholeFile() const {
    return with([&](Step& x) { x.ignoreRange = true; });
  }
  Step unsized() const {
    return with([&](Step& x) { x.noLength = true; });
  }
  Step shifted(std::int64_t n) const {
    return with([&](Step& x) { x.shift = n; });
  }

 private:
  // Changes a copy and returns it, so the calls chain, as in Step().cutAt(1000).unsized(), and the
  // Step they start from stays as it was.
  template <class F>
  Step with(F f) const {
    Step x = *this;
    f(x);
    return x;
  }
};

// A file server on a loopback port of its own, scripted one answer at a time.
class Storage {
 public:
  explicit Storage(std::string content) : content_(std::move(content)) {}
  // Stops the server while the mutex, the condition variable and the plan still exist, since a
  // reply may be waiting on them in hold(). The callback wakes such replies so that they see the
  // server stopping.
  ~Storage() {
    server_.stop([this] { cv_.notify_all(); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Replaces whatever steps are left and closes the gate again. Without resetting released_, an
  // earlier release() would let the next hold pass straight through. Call it before the request it
  // is meant for.
  void plan(std::vector<Step> steps) {
    std::lock_guard<std::mutex> g(mu_);
    plan_ = std::move(steps);
    released_ = false;
  }
  // Opens the gate for replies waiting now and for later ones too, until the next plan().
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  struct Seen {
    std::string target, range, host;
  };
  // A copy taken under the lock. The list grows over the storage's whole life and plan() does not
  // clear it, so tests compare running totals or differences.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // Replies now waiting at their hold.
  int holding() const { return holding_.load(); }

 private:
  // Searches a lower-case copy, because header names have no fixed case, but cuts the value from
  // the original to keep its case. The 3 added to the name's length skips the line break before it
  // and the colon after it. A header that is not there gives an empty string.
  static std::string headerOf(const std::string& head, const std::string& name) {
    std::string lower = lowerAscii(head);
    auto at = lower.find("\r\n" + lowerAscii(name) + ":");
    if (at == std::string::npos) return {};
    at += name.size() + 3;
    auto end = head.find("\r\n", at);
    return std::string(trimSpace(std::string_view(head).substr(at, end - at)));
  }

  // Waits until released (or, stalling, until the client goes away).
  void hold(int c, bool forever) {
    ++holding_;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        // A stalling reply ignores release() and leaves when the server stops or the client goes
        // away.
        if (server_.stopping() || (!forever && released_)) break;
        // The wait is short because the condition variable cannot report a closed connection;
        // every 20 ms the loop gets back to the poll below.
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
      pollfd p{c, POLLIN, 0};
      char b;
      // Peeking leaves sent bytes in the socket. A result of 0 means the client closed its side,
      // and a negative one that the connection broke; both end the wait.
      if (::poll(&p, 1, 0) > 0 && ::recv(c, &b, 1, MSG_PEEK) <= 0) break;
    }
    --holding_;
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    // The request head may come in several pieces, so reading goes on until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Step s;
    {
      // Recording the request and taking its step happen under one lock, so with two connections
      // at once the order in seen_ matches the order of the plan.
      std::lock_guard<std::mutex> g(mu_);
      auto sp = head.find(' ');
      // The target is what stands between the first two spaces of the request line.
      seen_.push_back(
          {head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1), headerOf(head, "Range"), headerOf(head, "Host")});
      // Once the plan is used up, the default Step applies. That is why a test scripts the failing
      // answers and leaves the successful one out.
      if (!plan_.empty()) {
        s = plan_.front();
        plan_.erase(plan_.begin());
      }
    }
    if (s.status) {
      sendAll(c, "HTTP/1.1 " + std::to_string(s.status) + " No\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(s.body.size()) + "\r\nConnection: close\r\n\r\n" + s.body);
      return;
    }
    auto size = static_cast<std::int64_t>(content_.size());
    std::int64_t start = 0;
    std::string range = headerOf(head, "Range");
    // Skips "bytes=" and lets stoll stop at the dash: "bytes=10485760-" gives 10485760.
    if (!range.empty() && !s.ignoreRange) start = std::stoll(range.substr(6)) + s.shift;
    std::string out = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (start > 0) {
      // The last position is inclusive, hence size - 1. For a file of 12582917 bytes resumed at 10
      // MiB the header reads "bytes 10485760-12582916/12582917".
      out += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
             std::to_string(size) + "\r\n";
    }
    // The declared length ignores cut. A cut answer is therefore shorter than it promised, which
    // the client can notice; without the header, closing early looks like a normal end.
    if (!s.noLength) out += "Content-Length: " + std::to_string(size - start) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!sendAll(c, out)) return;
    std::string_view body = std::string_view(content_).substr(static_cast<std::size_t>(start));
    if (s.cut >= 0) body = body.substr(0, static_cast<std::size_t>(s.cut));
    if (s.holdAt >= 0) {
      // The bytes before the hold are sent first, so once holding() counts this reply they have
      // been handed to the connection.
      if (!sendAll(c, body.substr(0, static_cast<std::size_t>(s.holdAt)))) return;
      hold(c, s.stall);
      if (s.stall) return;
      // Limited to the body's size, because removing more than a string_view holds is undefined.
      body.remove_prefix(std::min(body.size(), static_cast<std::size_t>(s.holdAt)));
    }
    sendAll(c, body);
  }

  std::string content_;
  std::atomic<int> holding_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step> plan_;
  std::vector<Seen> seen_;
  bool released_ = false;
  // Declared last on purpose: its handler uses the fields above, so it must be built after them
  // and destroyed before them.
  LoopbackServer server_{[this](int fd, int) { serve(fd); }};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The term i / 4096 makes neighbouring blocks of 4096 bytes differ: byte 0 is 0 and byte 4096 is
  // 1. Without it the content would repeat every 256 bytes and a misplaced block could go unseen.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

constexpr std::int64_t kMiB = 1048576;

// --- through a real hub ----------------------------------------------------

class Downloads : public test::TeamServerTest {
 protected:
  // The umask is fixed before any hub starts, because the child process inherits it and the tests
  // check exact file and folder modes. The folder is named but not created, as making it is the
  // hub's work.
  void SetUp() override {
    TeamServerTest::SetUp();
    ::umask(022);
    signInDirect();
    folder_ = dir_->path() + "/Downloads";
  }
  // Called by each test and not by SetUp(), so that a test can first change folder_ or put
  // something in its place; the hub gets the folder through its environment when it starts.
  void startTheHub() {
    // Transfers' waits scaled down twenty times: a stall is cut off after
    // 3 s, the retries wait 0.1, 0.2 and 0.3 s.
    hub_ = startHub({"hub", "--keep"}, {{"KELVRA_DAVID_DOWNLOADS", folder_},
                                        {"KELVRA_DAVID_HOST_HEADER", "teams.example"},
                                        {"KELVRA_DAVID_TEST_HUB_TIMINGS", R"({"scale": 0.05})"}});
    waitHubJson(hub_->pid());
  }
  // The team server's answer to the next download call.
  void offer(const std::string& url, const std::string& name, std::optional<std::int64_t> bytes) {
    // A missing size becomes a null Json, which offerSized() leaves out of the answer.
    offerSized(url, name, bytes ? Json(*bytes) : Json());
  }
  // The same with `bytes` as given (null leaves it out).
  void offerSized(const std::string& url, const std::string& name, const Json& bytes) {
    Json file = {{"id", "f1"}, {"name", name}};
    if (!bytes.is_null()) file["bytes"] = bytes;
    reply("POST", "/api/david/v1/files", 200, Json{{"file", file}, {"url", url}}, 1);
  }
  // Needs an offer() made before it, since the hub asks the team server for the link during this
  // call. The 202 and the id come back before the file has arrived, so the outcome has to be read
  // with finished().
  std::string start(const std::string& body = R"({"team":"t1","file":"f1","name":"given.bin"})") {
    auto r = call("POST", "/files/download", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return stringOrEmpty(member(r.json, "transfer"));
  }
  // Gives null when the hub lists no transfer with this id.
  Json transfer(const std::string& id) {
    auto r = call("GET", "/transfers");
    for (const auto& t : member(r.json, "transfers")) {
      if (member(t, "id") == id) return t;
    }
    return nullptr;
  }
  // Polls because the hub works in the background. A failed transfer also ends the wait, so
  // callers must check the state themselves.
  Json finished(const std::string& id) {
    Json t;
    EXPECT_TRUE(test::eventually(
        [&] {
          t = transfer(id);
          std::string s = stringOrEmpty(member(t, "state"));
          return s == "done" || s == "failed";
        },
        60))
        << t.dump();
    return t;
  }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> out;
    if (!fs::exists(folder_)) return out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted before tests compare them. A space
    // sorts before a dot, which puts "big (2).bin" ahead of "big.bin".
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> activityTexts() {
    std::vector<std::string> out;
    for (const auto& line : parseLines(readText(file("activity.jsonl")))) {
      if (member(line, "kind") == "files") out.push_back(stringOrEmpty(member(line, "text")));
    }
    return out;
  }

  std::unique_ptr<test::Child> hub_;
  std::string folder_;
};

TEST_F(Downloads, RequestsThatMakeNoTransfer) {
  startTheHub();
  // The body must be an object whose "file" is a string that is not blank, and a "name", if given,
  // must be a string. Everything else gets the same answer.
  for (const char* body :
       {R"({"file":"   "})", R"({"team":"t1"})", "", "not json", R"({"file":7})", R"({"file":"f1","name":3})", "[1]"}) {
    auto r = call("POST", "/files/download", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"invalid\",\"message\":\"Say which file.\"}\n") << body;
  }

  // The team server's status is passed on as it is. Its message is used when the body has one at
  // detail.message; the plain text "gone" below has none, so a general sentence with the status
  // takes its place.
  reply("POST", "/api/david/v1/files", 403, Json{{"detail", {{"message", "Not your team's file"}}}}, 1);
  auto refused = call("POST", "/files/download", R"({"file":"f1"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"refused\",\"message\":\"Not your team's file\"}\n");
  reply("POST", "/api/david/v1/files", 404, "gone", 1);
  auto missing = call("POST", "/files/download", R"({"file":"f1"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"refused\",\"message\":\"Kelvra David answered 404\"}\n");

  auto calls = requests("/api/david/v1/files");
  // Two calls and not nine: the seven bad bodies were turned away before the team server was
  // asked.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(parseJSON(stringOrEmpty(calls[0]["body"])).value_or(Json()),
            (Json{{"action", "download"}, {"file", "f1"}}));

  // The sign-in is removed while the hub runs, and the next request already notices.
  fs::remove(file("auth.json"));
  auto out = call("POST", "/files/download", R"({"file":"f1"})");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, "{\"error\":\"not_signed_in\",\"message\":\"Sign in to Kelvra David first.\"}\n");

  // Signed in again first, or the answer would be 401 and the connection would never be tried.
  signInDirect();
  server_.reset();
  auto offline = call("POST", "/files/download", R"({"file":"f1"})");
  EXPECT_EQ(offline.status, 502);
  EXPECT_EQ(member(offline.json, "error"), "offline");
  EXPECT_FALSE(stringOrEmpty(member(offline.json, "message")).empty());

  // None of the failures above became a transfer, and the folder was not made for them.
  EXPECT_EQ(call("GET", "/transfers").body, "{\"active\":0,\"transfers\":[]}\n");
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(Downloads, ASmallFileIsSavedUnderItsNameInAFolderMadeForIt) {
  folder_ = dir_->path() + "/made/for/it";
  startTheHub();
  std::string content = pattern(300000);
  Storage storage(content);
  // The leading dots are trimmed and the slash becomes "_". This name from the server also wins
  // over the "given.bin" that start() sends.
  offer(storage.url("/small/f1?sig=abc"), "../Q3 report.pdf", std::nullopt);
  std::string id = start();
  Json t = finished(id);
  EXPECT_EQ(t["state"], "done") << t.dump();
  std::string saved = folder_ + "/_Q3 report.pdf";
  EXPECT_EQ(t["path"], saved);
  EXPECT_EQ(t["name"], "_Q3 report.pdf");
  EXPECT_EQ(t["kind"], "download");
  EXPECT_EQ(t["team"], "t1");
  EXPECT_EQ(t["file"], "f1");
  EXPECT_EQ(t["size"], 300000);  // from the declared length
  EXPECT_EQ(t["done"], 300000);
  EXPECT_TRUE(readText(saved) == content);
  EXPECT_EQ(test::modeOf(saved), 0644u);
  for (const std::string& p : {dir_->path() + "/made", dir_->path() + "/made/for", folder_}) {
    EXPECT_EQ(test::modeOf(p), 0755u) << p;
  }

  // No size declared anywhere: whatever arrived until the end is the file.
  storage.plan({Step().cutAt(1000).unsized()});
  // With an empty name from the server, the one in the app's request is used.
  offer(storage.url("/small/f2"), "", std::nullopt);
  t = finished(start(R"({"file":"f2","name":"given.bin"})"));
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["name"], "given.bin");
  EXPECT_EQ(t["size"], 0);
  EXPECT_EQ(t["done"], 1000);
  EXPECT_TRUE(readText(folder_ + "/given.bin") == content.substr(0, 1000));

  // In the host check below, the scheme, the loopback address and the colon of url("") take 17
  // characters, so substr(17) leaves the port.
  auto got = storage.seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/small/f1?sig=abc");
  EXPECT_EQ(got[0].range, "");
  // The host override names the team server, not the storage.
  EXPECT_EQ(got[0].host, "127.0.0.1:" + storage.url("").substr(17));
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"_Q3 report.pdf", "given.bin"}));
  EXPECT_EQ(activityTexts(),
            (std::vector<std::string>{"Saved _Q3 report.pdf to Downloads", "Saved given.bin to Downloads"}));
}

// The size the server gives counts only when it is a number.
TEST_F(Downloads, TheServersSizeIsTakenOnlyFromANumber) {
  startTheHub();
  std::string content = pattern(300000);
  Storage storage(content);
  struct Case {
    // A wrong reading would show: taking the string "1000000" as a number would make the 300000
    // bytes look like a download that ended early.
    Json bytes;
    std::int64_t size;  // the transfer's, once done
  } cases[] = {
      // No number: unknown, so the length the storage declares counts.
      {"1000000", 300000},
      {" 300000 ", 300000},
      {true, 300000},
      {Json::array({300000}), 300000},
      // A number, written with a fraction or not.
      {300000, 300000},
      {300000.0, 300000},
  };
  std::vector<std::string> lines;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.dump());
    // A name for each case, so that no file is saved with a number added.
    std::string name = "sized-" + std::to_string(++n) + ".bin";
    offerSized(storage.url("/small/f"), name, c.bytes);
    Json t = finished(start());
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["size"], c.size);
    EXPECT_TRUE(readText(folder_ + "/" + name) == content);
    lines.push_back("Saved " + name + " to Downloads");
  }
  EXPECT_EQ(activityTexts(), lines);
}

TEST_F(Downloads, ANameIsSavedAndShownWithoutBidiAndFormatControls) {
  startTheHub();
  Storage storage(pattern(1000));
  std::vector<std::string> lines;
  // A right-to-left override (U+202E) before "txt.exe" would show it as
  // "exe.txt".
  offer(storage.url("/small/f"), "\u202Etxt.exe", std::nullopt);
  Json t = finished(start());
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["name"], "txt.exe");
  EXPECT_EQ(t["path"], folder_ + "/txt.exe");
  lines.push_back("Saved txt.exe to Downloads");
  // A name given by the app is taken the same way.
  offer(storage.url("/small/f"), "", std::nullopt);
  t = finished(start(R"({"file":"f1","name":"\u2067fdp.\u2069\u200Bexe"})"));
  EXPECT_EQ(t["name"], "fdp.exe");
  EXPECT_EQ(t["path"], folder_ + "/fdp.exe");
  lines.push_back("Saved fdp.exe to Downloads");
  EXPECT_EQ(activityTexts(), lines);
}

TEST_F(Downloads, ALargeFileResumesWhereItBroke) {
  startTheHub();
  std::string content = pattern(static_cast<std::size_t>(12 * kMiB + 5));
  Storage storage(content);

  // Cut at 10 MiB, then the rest from there with Range.
  storage.plan({Step().cutAt(10 * kMiB)});
  offer(storage.url("/large/f1"), "big.bin", static_cast<std::int64_t>(content.size()));
  Json t = finished(start());
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_TRUE(readText(folder_ + "/big.bin") == content);
  auto got = storage.seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].range, "bytes=10485760-");

  // The second time the server ignores Range: the part file starts over.
  storage.plan({Step().cutAt(10 * kMiB), Step().wholeFile()});
  offer(storage.url("/large/f1"), "big.bin", static_cast<std::int64_t>(content.size()));
  t = finished(start());
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["path"], folder_ + "/big (2).bin");
  EXPECT_TRUE(readText(folder_ + "/big (2).bin") == content);
  EXPECT_EQ(storage.seen().size(), 4u);

  // A first answer without a length that stalls, and a resumed 206 whose
  // length is only the rest: the size comes from Content-Range.
  storage.plan({Step().stallAt(3 * kMiB).unsized()});
  offer(storage.url("/large/f1"), "big.bin", std::nullopt);
  t = finished(start());
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["size"], static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(readText(folder_ + "/big (3).bin") == content);
  got = storage.seen();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5].range, "bytes=3145728-");

  // A 206 from the wrong place leaves the part file as it was; the next
  // attempt asks for the same offset again.
  storage.plan({Step().cutAt(kMiB), Step().shifted(7), Step().shifted(-1)});
  offer(storage.url("/large/f1"), "big.bin", static_cast<std::int64_t>(content.size()));
  t = finished(start());
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_TRUE(readText(folder_ + "/big (4).bin") == content);
  got = storage.seen();
  ASSERT_EQ(got.size(), 10u);
  // Index 6 is this download's first request, without a Range; 7 to 9 are its three retries.
  for (std::size_t i = 7; i < 10; ++i) EXPECT_EQ(got[i].range, "bytes=1048576-") << i;

  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"big (2).bin", "big (3).bin", "big (4).bin", "big.bin"}));
}

TEST_F(Downloads, FailuresLeaveNoPartFile) {
  startTheHub();
  std::string content = pattern(2 * kMiB);
  Storage storage(content);
  struct Case {
    // The link's path decides how often the hub tries: an early end under /small/ costs one
    // request, under /large/ four, the first and three retries. A refusal with 403 is not retried
    // even there.
    std::string what, link;
    std::optional<std::int64_t> bytes;
    // An empty plan belongs to links the hub rejects before it makes any request.
    std::vector<Step> plan;
    std::string error;     // empty: any text
    std::size_t requests;  // that reached the storage
  } cases[] = {
      // Declared 2 MiB, the connection ends cleanly after 1 MiB.
      {"short", "/small/f", 2 * kMiB, {Step().cutAt(kMiB).unsized()}, "The download ended early", 1},
      {"short large", "/large/f", 2 * kMiB, std::vector<Step>(4, Step().cutAt(kMiB).wholeFile().unsized()),
       "The download ended early", 4},
      {"broken small", "/small/f", std::nullopt, {Step().cutAt(kMiB)}, "", 1},
      {"stalled", "/small/f", std::nullopt, {Step().stallAt(kMiB)}, "The download stalled", 1},
      {"refused", "/large/f", std::nullopt, {Step().refuse(403, R"({"message":"Link expired"})")}, "Link expired", 1},
      {"refused at once", "/small/f", std::nullopt, {Step().refuse(503, "busy")}, "Kelvra David answered 503", 1},
      {"not http",
       "ftp://127.0.0.1/large/f",
       std::nullopt,
       {},
       "Kelvra David gave a download link that is not http(s)",
       0},
      {"no link", "", std::nullopt, {}, "Kelvra David gave no download link", 0},
  };
  // The storage counts requests over all cases, so each case is measured by the difference from
  // the last total.
  std::size_t before = 0;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    storage.plan(c.plan);
    // A link that starts with "/" gets the storage's origin put before it; the others go out
    // unchanged, the empty one too.
    offer(c.link.starts_with("/") ? storage.url(c.link) : c.link, "f.bin", c.bytes);
    Json t = finished(start());
    EXPECT_EQ(t["state"], "failed") << c.what << t.dump();
    std::string error = stringOrEmpty(member(t, "error"));
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_FALSE(t.contains("path")) << c.what;
    EXPECT_EQ(storage.seen().size() - before, c.requests) << c.what;
    before = storage.seen().size();
    // Neither a part file nor a finished one may be left. A folder that was never made also reads
    // as empty.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{}) << c.what;
    lines.push_back("Could not save f.bin: " + clip(error, 140));
  }
  EXPECT_EQ(activityTexts(), lines);
}

TEST_F(Downloads, ALinkThatIsNotHttpTouchesNoLocalFile) {
  startTheHub();
  offer("file:///etc/passwd", "passwd", std::nullopt);
  // The request itself is accepted with 202; the bad link shows up as a failed transfer.
  Json t = finished(start());
  EXPECT_EQ(t["error"], "Kelvra David gave a download link that is not http(s)");
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(Downloads, AFolderThatCannotBeWrittenFailsCleanly) {
  writeText(dir_->path() + "/Downloads", "a file where the folder should be");
  startTheHub();
  Storage storage(pattern(1000));
  offer(storage.url("/small/f"), "f.bin", std::nullopt);
  Json t = finished(start());
  EXPECT_EQ(t["state"], "failed");
  EXPECT_NE(stringOrEmpty(t["error"]).find("not a directory"), std::string::npos) << t.dump();
  EXPECT_EQ(readText(folder_), "a file where the folder should be");
  // The folder is tried before the link, so a download that cannot be saved costs the storage no
  // request.
  EXPECT_TRUE(storage.seen().empty());

  // Root may write in spite of the permission bits, so this half would not fail under it.
  if (::geteuid() != 0) {
    fs::remove(folder_);
    fs::create_directory(folder_);
    // The folder can be listed and entered, but no part file can be created in it.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    offer(storage.url("/small/f"), "f.bin", std::nullopt);
    t = finished(start());
    EXPECT_EQ(t["state"], "failed");
    EXPECT_NE(stringOrEmpty(t["error"]).find("permission denied"), std::string::npos) << t.dump();
    fs::permissions(folder_, fs::perms::owner_all);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
  }
}

TEST_F(Downloads, ANameTakenMeanwhileAndTwoDownloadsOfOneName) {
  startTheHub();
  std::string content = pattern(100000);
  Storage storage(content);

  // Another program saves report.pdf while the download runs.
  storage.plan({Step().holdAtByte(1000)});
  offer(storage.url("/small/f"), "report.pdf", std::nullopt);
  std::string id = start();
  // Waits until the download is under way and its name chosen. Writing report.pdf earlier would
  // test the choice at the start and not the one at the end.
  ASSERT_TRUE(test::eventually([&] { return storage.holding() == 1; }));
  writeText(folder_ + "/report.pdf", "theirs");
  storage.release();
  Json t = finished(id);
  EXPECT_EQ(t["state"], "done") << t.dump();
  // The name is checked again when the download finishes, so the other program's file is not
  // overwritten.
  EXPECT_EQ(t["path"], folder_ + "/report (2).pdf");
  EXPECT_EQ(readText(folder_ + "/report.pdf"), "theirs");
  EXPECT_TRUE(readText(folder_ + "/report (2).pdf") == content);

  // Two downloads of one name at once: each under a name of its own.
  fs::remove_all(folder_);
  storage.plan({Step().holdAtByte(1000), Step().holdAtByte(2000)});
  offer(storage.url("/small/f"), "report.pdf", std::nullopt);
  offer(storage.url("/small/f"), "report.pdf", std::nullopt);
  std::string first = start();
  // The first download must reach its hold before the second starts, so that each takes its own
  // step and the names are given out in a known order.
  ASSERT_TRUE(test::eventually([&] { return storage.holding() == 1; }));
  std::string second = start();
  ASSERT_TRUE(test::eventually([&] { return storage.holding() == 2; }));
  // A part file holds its name, which is why the second download already runs as "report (2).pdf".
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"report (2).pdf.ombrel-part", "report.pdf.ombrel-part"}));
  storage.release();
  Json a = finished(first);
  Json b = finished(second);
  EXPECT_EQ(a["state"], "done") << a.dump();
  EXPECT_EQ(b["state"], "done") << b.dump();
  EXPECT_NE(a["path"], b["path"]);
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"report (2).pdf", "report.pdf"}));
  EXPECT_TRUE(readText(folder_ + "/report.pdf") == content);
  EXPECT_TRUE(readText(folder_ + "/report (2).pdf") == content);
}

TEST_F(Downloads, TwoMoveAtOnceAndTheHubsEndLeavesNoPartFile) {
  startTheHub();
  Storage storage(pattern(100000));
  storage.plan({Step().holdAtByte(10), Step().holdAtByte(10), Step().holdAtByte(10)});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    offer(storage.url("/small/f"), "n" + std::to_string(i), std::nullopt);
    ids.push_back(start());
    // The first gets its place before the others are started. The second then takes the remaining
    // one and the third has to wait.
    if (i == 0) {
      ASSERT_TRUE(test::eventually([&] { return storage.holding() == 1; }));
    }
  }
  ASSERT_TRUE(test::eventually([&] { return storage.holding() == 2; }));
  EXPECT_EQ(transfer(ids[2])["state"], "waiting");
  // A waiting transfer counts as active too.
  EXPECT_EQ(call("GET", "/transfers").json["active"], 3);

  // Ending the hub ends its downloads, and their part files go with them.
  hub_->signal(SIGTERM);
  ASSERT_TRUE(hub_->wait(30).has_value());
  EXPECT_EQ(folderEntries(), std::vector<std::string>{});
}

// Against the local team server's own storage, on its second origin: the
// file is shared through the file calls, then saved through the hub.
class DownloadsFromStorage : public Downloads {
 protected:
  // Shares the bytes as the person would, straight to the server; the id.
  std::string share(const std::string& name, const std::string& bytes) {
    // Sharing takes two requests: this announcement, sent with the sign-in, returns the file's id
    // and an upload link, and the bytes then go to that link without the sign-in.
    Json announce = {{"action", "upload"}, {"team", "team-local"}, {"name", name}, {"size", bytes.size()}};
    // Above 25 MiB the announcement also carries the digest. The 30 MiB file in the last test is
    // the one that needs it.
    if (bytes.size() > 26214400) announce["sha256"] = hexLower(sha256(bytes));
    auto token = stringOrEmpty(readJSON("auth.json").value()["access_token"]);
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/api/david/v1/files";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = toJSON(announce);
    HttpResponse r = net().send(req);
    auto made = parseJSON(r.body).value_or(Json());
    EXPECT_EQ(r.status, 200) << r.body;
    HttpRequest put;
    put.method = "PUT";
    put.url = stringOrEmpty(made["upload_url"]);
    put.headers = {{"Content-Type", "application/octet-stream"}};
    put.body = bytes;
    EXPECT_EQ(net().send(put).status, 200);
    return stringOrEmpty(made["file"]["id"]);
  }
};

// A hub killed while it downloads cannot remove its part file; the next
// hub's start does, so that the same file is saved under its own name again.
TEST_F(DownloadsFromStorage, AHubKilledMidDownloadLeavesNoPartFileForTheNext) {
  startTheHub();
  std::string content = pattern(static_cast<std::size_t>(3 * kMiB));
  std::string id = share("notes.bin", content);
  // The name "x" should not appear anywhere: the server knows the file as notes.bin, and its name
  // comes first.
  std::string body = R"({"team":"team-local","file":")" + id + R"(","name":"x"})";
  control("POST", "/_control/storage", Json{{"faults", Json{{"on", "GET"}, {"stall_after", kMiB}}}});
  std::string running = start(body);
  // At 1 MiB the storage stops sending, so the part file exists and the download cannot finish
  // before the kill.
  ASSERT_TRUE(test::eventually([&] { return integer(member(transfer(running), "done")).value_or(0) >= kMiB; }, 30));
  std::string part = folder_ + "/notes.bin.ombrel-part";
  // While its hub lives, the part file is that hub's: another start that
  // looks (with a state folder of its own) leaves it.
  setEnv("KELVRA_DAVID_DOWNLOADS", folder_);
  // Runs in the test's own process while the hub holds the part file, so the lock has to work
  // between processes.
  removeStaleParts();
  EXPECT_TRUE(exists(part));

  // SIGKILL cannot be caught, so unlike with SIGTERM the hub gets no chance to clean up.
  hub_->signal(SIGKILL);
  ASSERT_TRUE(hub_->wait(30).has_value());
  EXPECT_TRUE(exists(part));
  startTheHub();
  // Read as soon as the new hub reports itself, so the clean-up has to be finished by then.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{});

  Json t = finished(start(body));
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["path"], folder_ + "/notes.bin");
  EXPECT_TRUE(readText(folder_ + "/notes.bin") == content);
  // Once more: the name is taken now, and the activity names the one saved.
  t = finished(start(body));
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["path"], folder_ + "/notes (2).bin");
  // The transfer keeps the name the server gave; the added number shows in the path and in the
  // activity line.
  EXPECT_EQ(t["name"], "notes.bin");
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"notes (2).bin", "notes.bin"}));
  EXPECT_EQ(activityTexts(),
            (std::vector<std::string>{"Saved notes.bin to Downloads", "Saved notes (2).bin to Downloads"}));
}

TEST_F(DownloadsFromStorage, SmallAndLargeFilesArriveWhole) {
  startTheHub();
  std::string small = "hello, team\n";
  std::string id = share("notes.txt", small);
  Json t = finished(start(R"({"team":"team-local","file":")" + id + R"(","name":"x"})"));
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(readText(folder_ + "/notes.txt"), small);

  // 30 MiB cut off after 10 MiB: the next attempt asks for the rest.
  std::string large(30 << 20, '\0');
  // 251 is a prime, so the content does not repeat in step with offsets that are powers of two,
  // and a resume from the wrong place would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  id = share("big.bin", large);
  control("POST", "/_control/storage", Json{{"faults", Json{{"on", "GET"}, {"cut_after", 10 << 20}}}});
  t = finished(start(R"({"team":"team-local","file":")" + id + R"(","name":"x"})"));
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["size"], large.size());
  EXPECT_TRUE(readText(folder_ + "/big.bin") == large);
  int ranged = 0;
  for (const auto& r : requests()) {
    std::string range = stringOrEmpty(member(member(r, "headers"), "range"));
    // The upload and the first download request carry no Range, so only resumed requests to the
    // storage are counted.
    if (member(r, "storage") == true && !range.empty()) {
      EXPECT_EQ(range, "bytes=10485760-");
      ++ranged;
    }
  }
  // One cut, one resume: the 20 MiB left after 10485760 arrive in a single further request.
  EXPECT_EQ(ranged, 1);
}

}  // namespace
}  // namespace crew
