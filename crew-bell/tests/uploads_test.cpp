// Sharing files: real hub processes in front of the local team server, which
// answers the file calls, and a file storage on an origin of its own that
// takes the uploads.
#include "uploads.h"

#include "digest.h"
#include "jsonlines.h"
#include "loose.h"
#include "net.h"
#include "statedir.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// File storage as the team server's upload links name it: takes PUT whole or
// from its Content-Range, and does with each request what the next plan says.
class Storage {
 public:
  struct Plan {
    int status = 200;
    std::string reply = "{}";
    bool early = false;            // answers on the head alone and closes, the body unread
    std::int64_t cutAfter = -1;    // resets the connection after that many body bytes
    std::int64_t stallAfter = -1;  // reads nothing more after that many, until the client goes
    bool hold = false;             // takes the body, then answers only once released
    std::int64_t pauseAfter = -1;  // reads nothing more after that many until released, then the rest
  };
  struct Put {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::int64_t bytes = 0;                      // body bytes that arrived
  };

  ~Storage() {
    server_.stop([this] { release(); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string hostPort() const { return server_.hostPort(); }
  void plan(const Plan& p) {
    std::lock_guard<std::mutex> g(mu_);
    plans_.push_back(p);
  }
  std::vector<Put> puts() {
    std::lock_guard<std::mutex> g(mu_);
    return puts_;
  }
  // What the storage holds for the path.
  std::string held(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    return held_[path];
  }
  int waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    plans_.clear();
    puts_.clear();
    held_.clear();
    released_ = false;
  }

 private:
  void answer(int fd, int status, const std::string& body) {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
  }
  // Waits until the client goes (or the storage stops).
  void untilGone(int fd) {
    while (!server_.stopping()) {
      pollfd w{fd, POLLRDHUP, 0};
      if (::poll(&w, 1, 50) > 0) return;
    }
  }

  void serve(int fd) {
    std::string buf;
    char piece[65536];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return;
      buf.append(piece, static_cast<std::size_t>(n));
    }
    Put put;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    put.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = h.find(':');
      std::string name = lowerAscii(h.substr(0, colon));
      put.headers[name] = std::string(trimSpace(h.substr(colon + 1)));
      at = next;
    }
    Plan plan;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!plans_.empty()) {
        plan = plans_.front();
        plans_.pop_front();
      }
    }
    std::int64_t length = put.headers.count("content-length") ? std::stoll(put.headers["content-length"]) : 0;
    std::int64_t start = 0;
    if (auto cr = put.headers.find("content-range"); cr != put.headers.end()) {
      start = std::stoll(cr->second.substr(6));
    }
    auto record = [&] {
      std::lock_guard<std::mutex> g(mu_);
      puts_.push_back(put);
    };
    if (plan.early) {
      record();
      answer(fd, plan.status, plan.reply);
      return;
    }
    std::string body = buf;
    std::int64_t limit = length;
    if (plan.cutAfter >= 0) limit = std::min(limit, plan.cutAfter);
    if (plan.stallAfter >= 0) limit = std::min(limit, plan.stallAfter);
    auto readTo = [&](std::int64_t upTo) {
      while (static_cast<std::int64_t>(body.size()) < upTo) {
        ssize_t n = ::recv(fd, piece,
                           static_cast<std::size_t>(
                               std::min<std::int64_t>(sizeof piece, upTo - static_cast<std::int64_t>(body.size()))),
                           0);
        if (n <= 0) break;
        body.append(piece, static_cast<std::size_t>(n));
      }
    };
    if (plan.pauseAfter >= 0) {
      readTo(std::min(limit, plan.pauseAfter));
      waitForRelease();
    }
    readTo(limit);
    if (static_cast<std::int64_t>(body.size()) > limit) body.resize(static_cast<std::size_t>(limit));
    put.bytes = static_cast<std::int64_t>(body.size());
    {
      std::lock_guard<std::mutex> g(mu_);
      std::string& kept = held_[put.target.substr(0, put.target.find('?'))];
      kept.resize(static_cast<std::size_t>(std::min<std::int64_t>(start, static_cast<std::int64_t>(kept.size()))));
      kept += body;
      puts_.push_back(put);
    }
    if (plan.cutAfter >= 0) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    if (plan.stallAfter >= 0) {
      untilGone(fd);
      return;
    }
    if (plan.hold) waitForRelease();
    answer(fd, plan.status, plan.reply);
  }
  void waitForRelease() {
    std::unique_lock<std::mutex> l(mu_);
    ++holding_;
    cv_.wait(l, [&] { return released_ || server_.stopping(); });
    --holding_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Plan> plans_;
  std::vector<Put> puts_;
  std::map<std::string, std::string> held_;
  int holding_ = 0;
  bool released_ = false;
  LoopbackServer server_{[this](int fd, int) { serve(fd); }};
};

constexpr std::int64_t kLarge = 26214401;

class Uploads : public TeamServerTest {
 protected:
  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
  }

  // A hub whose transfer timings run at the scale: at 0.05 a stall is cut
  // after 3 seconds and resumption waits 0.1, 0.2 and 0.3 seconds.
  void start(double scale = 0.05, std::map<std::string, std::string> extra = {}) {
    extra["KELVRA_DAVID_TEST_HUB_TIMINGS"] = toJSON(Json{{"scale", scale}});
    hub_ = startHub({"hub", "--keep"}, extra);
    waitHubJson(hub_->pid());
  }

  // A file of random bytes; its path.
  std::string makeFile(const std::string& name, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::mt19937 gen(static_cast<unsigned>(size));
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      auto v = static_cast<std::uint32_t>(gen());
      std::memcpy(&bytes[i], &v, 4);
    }
    std::string path = dir_->path() + "/" + name;
    writeText(path, bytes);
    return path;
  }

  Reply upload(const Json& body) { return call("POST", "/files/upload", toJSON(body)); }

  // The team server's answers to the file calls, in order; the last one
  // stays.
  void answers(const std::vector<std::pair<int, Json>>& list) {
    control("DELETE", "/_control/replies");
    for (std::size_t i = 0; i < list.size(); ++i) {
      reply("POST", "/api/david/v1/files", list[i].first, list[i].second, i + 1 < list.size() ? 1 : -1);
    }
  }
  Json announced(const std::string& link, const std::string& id = "f-1") {
    return Json{{"file", {{"id", id}, {"name", "x"}}}, {"upload_url", link}};
  }
  // The bodies of the file calls the team server got.
  std::vector<Json> fileCalls() {
    std::vector<Json> out;
    for (auto& r : requests("/api/david/v1/files")) out.push_back(parseJSON(stringOrEmpty(r["body"])).value_or(Json()));
    return out;
  }

  Json transfers() { return call("GET", "/transfers").json; }
  Json transfer(const std::string& id) {
    Json list = transfers();
    for (const Json& t : list["transfers"]) {
      if (t["id"] == id) return t;
    }
    return Json();
  }
  // The transfer once it is done or failed.
  Json ended(const Json& given, double seconds = 60) {
    std::string id = stringOrEmpty(given);
    Json t;
    bool over = eventually(
        [&] {
          t = transfer(id);
          std::string state = stringOrEmpty(t["state"]);
          return state == "done" || state == "failed";
        },
        seconds);
    EXPECT_TRUE(over) << id << " " << call("GET", "/transfers").body;
    return t;
  }
  std::vector<std::string> activityTexts() {
    std::vector<std::string> out;
    for (const Json& a : parseLines(readText(file("activity.jsonl")))) {
      if (a["kind"] == "files") out.push_back(stringOrEmpty(a["text"]));
    }
    return out;
  }
  void fresh() {
    storage_.reset();
    control("DELETE", "/_control/requests");
    call("POST", "/transfers/clear");
  }

  Storage storage_;
  std::unique_ptr<Child> hub_;
};

TEST_F(Uploads, RequestsAndRefusals) {
  start();
  answers({{200, announced(storage_.url("/up/one?sig=abc"))}});
  std::string a = makeFile("a.txt", 5);
  writeText(dir_->path() + "/empty.txt", "");
  fs::create_directories(dir_->path() + "/folder");
  ASSERT_EQ(::mkfifo((dir_->path() + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(a, dir_->path() + "/link.txt");

  // Requests that name no team or no files, or too many files.
  for (const std::string& body :
       {std::string(), std::string("not json"), toJSON(Json{{"team", " \t"}, {"paths", {a}}}),
        toJSON(Json{{"team", "t1"}, {"paths", Json::array()}}), toJSON(Json{{"team", "t1"}}),
        toJSON(Json{{"team", 5}, {"paths", {a}}}), toJSON(Json{{"team", "t1"}, {"paths", a}}),
        // A list of paths is a list of texts: one entry of another kind
        // makes the whole request unreadable, not that entry refused.
        toJSON(Json{{"team", "t1"}, {"paths", {a, 7}}}), toJSON(Json{{"team", "t1"}, {"paths", {nullptr}}}),
        toJSON(Json{{"team", "t1"}, {"paths", {Json::array({a})}}}),
        toJSON(Json{{"team", "t1"}, {"paths", {Json{{"path", a}}}}})}) {
    SCOPED_TRACE(body);
    Reply r = call("POST", "/files/upload", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid\",\"message\":\"Give a team and files.\"}\n");
  }
  Reply many = upload(Json{{"team", "t1"}, {"paths", std::vector<std::string>(26, a)}});
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(many.body, "{\"error\":\"too_many\",\"message\":\"Share up to 25 files at once.\"}\n");
  EXPECT_TRUE(transfers()["transfers"].empty());

  // Each path is checked on its own; the good ones start.
  std::string d = dir_->path();
  Json paths = {"rel/a.txt",     d + "/missing",           d + "/folder", d + "/fifo", d + "/empty.txt",
                d + "/link.txt", d + "//folder/.././a.txt"};
  Reply r = upload(Json{{"team", "t1"}, {"paths", paths}, {"note", "  for the review  "}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json["refused"], (Json{{{"path", "rel/a.txt"}, {"reason", "Not a full path"}},
                                     {{"path", d + "/missing"}, {"reason", "Not found"}},
                                     {{"path", d + "/folder"}, {"reason", "Folders cannot be shared; zip it first"}},
                                     {{"path", d + "/fifo"}, {"reason", "Not a regular file"}},
                                     {{"path", d + "/empty.txt"}, {"reason", "The file is empty"}}}));
  ASSERT_EQ(r.json["transfers"].size(), 2u);
  Json link = ended(r.json["transfers"][0]);
  Json plain = ended(r.json["transfers"][1]);
  EXPECT_EQ(link["state"], "done") << link;
  EXPECT_EQ(link["name"], "link.txt");
  EXPECT_EQ(link["path"], d + "/link.txt");
  EXPECT_EQ(plain["path"], a);
  for (const Json& t : {link, plain}) {
    EXPECT_EQ(t["kind"], "upload");
    EXPECT_EQ(t["team"], "t1");
    EXPECT_EQ(t["size"], 5);
    EXPECT_EQ(t["done"], 5);
    EXPECT_EQ(t["file"], "f-1");
    EXPECT_FALSE(t.contains("error"));
    EXPECT_GT(numberOr(t["ended"], 0), 0);
  }
  // The view's fields in their order.
  std::string listed = call("GET", "/transfers").body;
  EXPECT_NE(listed.find("{\"id\":\"" + stringOrEmpty(plain["id"]) +
                        "\",\"kind\":\"upload\",\"team\":\"t1\",\"name\":\"a.txt\",\"path\":\"" + a +
                        "\",\"size\":5,\"done\":5,\"state\":\"done\",\"file\":\"f-1\",\"started\":"),
            std::string::npos)
      << listed;
  // Both ran at once, so in either order.
  auto texts = activityTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"You shared a.txt", "You shared link.txt"}));

  // The announcement: no hash for a small file, the note trimmed.
  std::vector<Json> calls = fileCalls();
  ASSERT_EQ(calls.size(), 2u);
  if (calls[0]["name"] == "a.txt") std::swap(calls[0], calls[1]);
  EXPECT_EQ(calls[1],
            (Json{{"action", "upload"}, {"team", "t1"}, {"name", "a.txt"}, {"size", 5}, {"note", "for the review"}}));
  // The PUT: the file's bytes, no token, no range.
  auto puts = storage_.puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].target, "/up/one?sig=abc");
  EXPECT_EQ(puts[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(puts[0].headers["content-length"], "5");
  EXPECT_EQ(puts[0].headers["user-agent"], "kelvra-crew-bell/2.6.0");
  EXPECT_EQ(puts[0].headers.count("authorization"), 0u);
  EXPECT_EQ(puts[0].headers.count("content-range"), 0u);
  EXPECT_EQ(storage_.held("/up/one"), readText(a));

  // A long note is clipped; 25 paths are taken.
  fresh();
  r = upload(Json{{"team", "t1"}, {"paths", std::vector<std::string>(25, a)}, {"note", std::string(400, 'n')}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(r.json["transfers"].size(), 25u);
  EXPECT_TRUE(r.json["refused"].empty());
  for (const Json& id : r.json["transfers"]) EXPECT_EQ(ended(id)["state"], "done");
  EXPECT_EQ(stringOrEmpty(fileCalls().at(0)["note"]), std::string(299, 'n') + "…");

  // Signed out: nothing starts.
  fs::remove(file("auth.json"));
  r = upload(Json{{"team", "t1"}, {"paths", {a}}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"not_signed_in\",\"message\":\"Sign in to Kelvra David first.\"}\n");
}

TEST_F(Uploads, LargeFilesAreHashedFirst) {
  start();
  answers({{200, announced(storage_.url("/up/limit"))}});
  std::string atLimit = makeFile("at-limit.bin", 26214400);
  Reply r = upload(Json{{"team", "t1"}, {"paths", {atLimit}}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(ended(r.json["transfers"][0])["state"], "done");
  EXPECT_FALSE(fileCalls().at(0).contains("sha256"));
  EXPECT_TRUE(storage_.held("/up/limit") == readText(atLimit));

  fresh();
  answers({{200, announced(storage_.url("/up/large"))}});
  std::string large = makeFile("large.bin", kLarge);
  r = upload(Json{{"team", "t1"}, {"paths", {large}}});
  ASSERT_EQ(r.status, 202) << r.body;
  Json t = ended(r.json["transfers"][0]);
  EXPECT_EQ(t["state"], "done") << t;
  EXPECT_EQ(t["done"], kLarge);
  EXPECT_EQ(fileCalls().at(0)["sha256"], hexLower(sha256(readText(large))));
  ASSERT_EQ(storage_.puts().size(), 1u);
  EXPECT_TRUE(storage_.held("/up/large") == readText(large));
}

TEST_F(Uploads, TheSizeLimitAndAHubEndingWhileItHashes) {
  start();
  answers({{200, announced(storage_.url("/up/huge"))}});
  std::string exact = dir_->path() + "/exact.bin", over = dir_->path() + "/over.bin";
  writeText(exact, "");
  writeText(over, "");
  ASSERT_EQ(::truncate(exact.c_str(), 5368709120), 0);
  ASSERT_EQ(::truncate(over.c_str(), 5368709121), 0);
  Reply r = upload(Json{{"team", "t1"}, {"paths", {exact, over}}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json["transfers"].size(), 1u);
  EXPECT_EQ(r.json["refused"], (Json{{{"path", over}, {"reason", "Larger than 5 GB"}}}));
  // Five GiB take a while to hash: the hub's end does not wait for it.
  hub_->signal(SIGTERM);
  EXPECT_TRUE(hub_->wait(15).has_value());
  EXPECT_TRUE(storage_.puts().empty());
  EXPECT_TRUE(activityTexts().empty());
}

TEST_F(Uploads, HowUploadsEnd) {
  // No case here stalls on purpose, so the stall limit is long (12 s): a
  // loaded machine reading a 30 MiB body slowly must not count as a stall.
  start(0.2);
  std::string small = makeFile("small.bin", 1000);
  std::string large = makeFile("big.bin", kLarge);
  const std::int64_t tenMiB = 10485760;
  using Plan = Storage::Plan;
  Plan busy{503, "{\"detail\":\"busy\"}"};
  Plan cut;
  cut.cutAfter = tenMiB;
  Plan expired{403, "{\"message\":\"Link expired\"}"};
  Plan expiredEarly = expired;
  expiredEarly.early = true;
  auto resume = [&](Json received, std::string link = {}) {
    Json j = {{"upload_url", link.empty() ? storage_.url("/up/file?part=2") : link}};
    if (!received.is_null()) j["received"] = received;
    return std::pair<int, Json>{200, j};
  };
  struct Case {
    std::string name;
    bool isLarge;
    std::vector<std::pair<int, Json>> answers;  // the upload call's, then the resume calls'
    std::vector<Plan> plans;
    std::string error;  // empty: done
    std::size_t puts, calls;
    std::string range;  // of the second PUT
  };
  const std::int64_t size = kLarge;
  const std::string tailRange = "bytes 10485760-26214400/26214401";
  std::vector<Case> cases = {
      {"503, then on from what the storage holds",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(tenMiB)},
       {busy},
       "",
       2,
       2,
       tailRange},
      {"cut at 10 MiB", true, {{200, announced(storage_.url("/up/file"))}, resume(tenMiB)}, {cut}, "", 2, 2, tailRange},
      {"nothing said held: from the start",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(nullptr)},
       {cut},
       "",
       2,
       2,
       ""},
      // Only a number says how much is held: a number written as a text,
      // or true, says nothing, and the file goes again from the start.
      {"held said in a text",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume("10485760")},
       {cut},
       "",
       2,
       2,
       ""},
      {"held said as true", true, {{200, announced(storage_.url("/up/file"))}, resume(true)}, {cut}, "", 2, 2, ""},
      {"held said as a number with a fraction",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(10485760.0)},
       {cut},
       "",
       2,
       2,
       tailRange},
      {"all of it held: the upload arrived",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(size)},
       {cut},
       "",
       1,
       2,
       ""},
      {"more held than the file",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(size + 1)},
       {cut},
       "Kelvra David said it holds 26214402 bytes of a 26214401-byte file",
       1,
       2,
       ""},
      {"less than nothing held",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(-1)},
       {cut},
       "Kelvra David said it holds -1 bytes of a 26214401-byte file",
       1,
       2,
       ""},
      {"at most four PUTs",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(0)},
       {busy, busy, busy, busy},
       "busy",
       4,
       4,
       ""},
      {"403 after the body", true, {{200, announced(storage_.url("/up/file"))}}, {expired}, "Link expired", 1, 1, ""},
      {"403 before the body",
       true,
       {{200, announced(storage_.url("/up/file"))}},
       {expiredEarly},
       "Link expired",
       1,
       1,
       ""},
      {"a small file is never resumed", false, {{200, announced(storage_.url("/up/file"))}}, {busy}, "busy", 1, 1, ""},
      {"a file without an id is not resumed",
       true,
       {{200, Json{{"upload_url", storage_.url("/up/file")}}}},
       {busy},
       "busy",
       1,
       1,
       ""},
      {"413 in other words",
       false,
       {{200, announced(storage_.url("/up/file"))}},
       {{413, "too large, sorry"}},
       "Kelvra David answered 413",
       1,
       1,
       ""},
      {"the error's message",
       false,
       {{200, announced(storage_.url("/up/file"))}},
       {{400, "{\"message\":\"\",\"error\":{\"message\":\"Bad size\"}}"}},
       "Bad size",
       1,
       1,
       ""},
      {"the detail's message",
       false,
       {{200, announced(storage_.url("/up/file"))}},
       {{400, "{\"detail\":{\"message\":\"Bad name\"}}"}},
       "Bad name",
       1,
       1,
       ""},
      {"the server refuses the upload",
       false,
       {{403, Json{{"detail", "Not a member of this team"}}}},
       {},
       "Not a member of this team",
       0,
       1,
       ""},
      {"the server refuses in other words",
       false,
       {{413, std::string("<html>too big</html>")}},
       {},
       "Kelvra David answered 413",
       0,
       1,
       ""},
      {"no upload link",
       false,
       {{200, Json{{"file", {{"id", "f-1"}}}}}},
       {},
       "Kelvra David gave no upload link",
       0,
       1,
       ""},
      {"an upload link that is no web link",
       false,
       {{200, announced("file://" + small)}},
       {},
       std::string(kNotAWebLink),
       0,
       1,
       ""},
      {"a resumed link that is no web link",
       true,
       {{200, announced(storage_.url("/up/file"))}, resume(0, "ftp://x/y")},
       {cut},
       std::string(kNotAWebLink),
       1,
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    answers(c.answers);
    for (const Plan& p : c.plans) storage_.plan(p);
    std::string path = c.isLarge ? large : small;
    std::string before = readText(small);
    Reply r = upload(Json{{"team", "t1"}, {"paths", {path}}});
    ASSERT_EQ(r.status, 202) << r.body;
    Json t = ended(r.json["transfers"][0]);
    auto puts = storage_.puts();
    std::string name = c.isLarge ? "big.bin" : "small.bin";
    if (c.error.empty()) {
      EXPECT_EQ(t["state"], "done") << t;
      if (puts.size() > 1 || c.plans.empty()) {
        EXPECT_TRUE(storage_.held("/up/file") == readText(path));
      }
      EXPECT_EQ(activityTexts().back(), "You shared " + name);
    } else {
      EXPECT_EQ(t["state"], "failed");
      EXPECT_EQ(t["error"], c.error);
      EXPECT_EQ(activityTexts().back(), "Could not share " + name + ": " + clip(c.error, 140));
    }
    EXPECT_EQ(puts.size(), c.puts);
    std::vector<Json> calls = fileCalls();
    EXPECT_EQ(calls.size(), c.calls);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], (Json{{"action", "resume"}, {"file", "f-1"}}));
    if (puts.size() > 1) {
      EXPECT_EQ(puts[1].target, "/up/file?part=2");
      if (c.range.empty()) {
        EXPECT_EQ(puts[1].headers.count("content-range"), 0u);
      } else {
        EXPECT_EQ(puts[1].headers["content-range"], c.range);
        EXPECT_EQ(puts[1].headers["content-length"], std::to_string(size - tenMiB));
      }
    }
    EXPECT_EQ(readText(small), before);
  }
}

TEST_F(Uploads, AFileThatChangesAndAnUploadThatStalls) {
  start();
  std::string path = makeFile("grows.bin", 1000);
  // The announcement takes a while; the file grows meanwhile.
  control("POST", "/_control/replies",
          Json{{"method", "POST"},
               {"path", "/api/david/v1/files"},
               {"body", announced(storage_.url("/up/file"))},
               {"delay_ms", 1500}});
  Reply r = upload(Json{{"team", "t1"}, {"paths", {path}}});
  ASSERT_EQ(r.status, 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writeText(path, readText(path) + "more");
  Json t = ended(r.json["transfers"][0]);
  EXPECT_EQ(t["error"], std::string(kFileChanged));
  EXPECT_TRUE(storage_.puts().empty());
  // The announcement is taken back too.
  EXPECT_EQ(fileCalls().back(), (Json{{"action", "delete"}, {"file", "f-1"}}));

  // The storage stops reading: cut off after the stall limit (3 seconds here).
  fresh();
  answers({{200, announced(storage_.url("/up/file"))}});
  Storage::Plan stall;
  stall.stallAfter = 1 << 20;
  storage_.plan(stall);
  std::string big = makeFile("stuck.bin", 20 << 20);
  auto t0 = std::chrono::steady_clock::now();
  r = upload(Json{{"team", "t1"}, {"paths", {big}}});
  t = ended(r.json["transfers"][0]);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(t["state"], "failed");
  EXPECT_EQ(t["error"], std::string(kUploadStalled));
  EXPECT_GE(took, 2.5);
  EXPECT_EQ(activityTexts().back(), "Could not share stuck.bin: The upload stalled");
}

// A file written to while its bytes go out: the storage got what was read,
// which is not the file, whatever its size. The copy is taken back from the
// team server before the share is reported failed.
TEST_F(Uploads, AFileThatGrowsWhileItGoesOutIsNotShared) {
  start(0.2);
  struct Case {
    std::int64_t size;
    std::pair<int, Json> deleted;  // the team server's answer to the delete
    std::string error;
  };
  const std::string changed(kFileChanged);
  const std::vector<Case> cases = {
      {1000, {200, Json{{"deleted", "f-1"}}}, changed},
      {kLarge, {200, Json{{"deleted", "f-1"}}}, changed},
      // Gone already: nothing is left to take back.
      {1000, {404, Json{{"detail", "Not Found"}}}, changed},
      // The copy stays: the report says so.
      {1000, {503, Json{{"detail", "Try later"}}}, changed + std::string(kCopyKept) + "Try later"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.deleted.first);
    fresh();
    answers({{200, announced(storage_.url("/up/file"))}, c.deleted});
    Storage::Plan hold;
    hold.hold = true;
    storage_.plan(hold);
    std::string name = "grows-" + std::to_string(++run) + ".bin";
    std::string path = makeFile(name, c.size);
    std::string first = readText(path);
    Reply r = upload(Json{{"team", "t1"}, {"paths", {path}}});
    ASSERT_EQ(r.status, 202) << r.body;
    // The body is all at the storage; the file grows before its answer.
    ASSERT_TRUE(eventually([&] { return storage_.waiting() == 1; }, 60));
    writeText(path, first + "more");
    storage_.release();
    Json t = ended(r.json["transfers"][0]);
    EXPECT_EQ(t["state"], "failed") << t;
    EXPECT_EQ(t["error"], c.error);
    EXPECT_TRUE(storage_.held("/up/file") == first);
    EXPECT_EQ(activityTexts().back(), "Could not share " + name + ": " + clip(c.error, 140));
    std::vector<Json> calls = fileCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (Json{{"action", "delete"}, {"file", "f-1"}}));
    // The id names a file only while the copy may still be there.
    EXPECT_EQ(stringOrEmpty(t["file"]), c.deleted.first == 503 ? "f-1" : "");
  }
  for (const std::string& text : activityTexts()) EXPECT_FALSE(text.starts_with("You shared")) << text;
}

// A file sent in one request goes as one reading of it: bytes written to it
// while it goes out never reach the storage mixed with the ones before.
TEST_F(Uploads, AFileSentInOneRequestGoesAsOneReading) {
  // Real stall limits: the paused upload waits for as long as the test needs.
  start(1);
  answers({{200, announced(storage_.url("/up/file"))}, {200, Json{{"deleted", "f-1"}}}});
  Storage::Plan pause;
  pause.pauseAfter = 1 << 20;
  storage_.plan(pause);
  // The largest file sent whole: far more than the connection buffers hold.
  std::string path = makeFile("whole.bin", kLarge - 1);
  std::string first = readText(path);
  Reply r = upload(Json{{"team", "t1"}, {"paths", {path}}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return storage_.waiting() == 1; }, 60));
  // Its last MiB rewritten in place, and a little more added, while the
  // first one is at the storage.
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(first.size() - (1 << 20)));
    f << std::string((1 << 20) + 4, 'x');
  }
  storage_.release();
  Json t = ended(r.json["transfers"][0]);
  EXPECT_EQ(t["state"], "failed") << t;
  EXPECT_EQ(t["error"], std::string(kFileChanged));
  EXPECT_TRUE(storage_.held("/up/file") == first);
  EXPECT_EQ(fileCalls().back(), (Json{{"action", "delete"}, {"file", "f-1"}}));
}

// Against the team server's own storage, which holds its answer to the PUT
// until the test lets it go: by then the storage has the file whole and
// the team sees it listed, as it does when a file changes just as its last
// bytes go out.
TEST_F(Uploads, AFileThatChangesWhileItGoesOutIsTakenBackFromTheTeam) {
  // Real stall limits: the held answer waits for as long as the test needs.
  start(1);
  auto teamFiles = [&] {
    std::vector<std::string> names;
    Json environment = call("GET", "/environment").json;
    for (const Json& team : environment["david"]) {
      if (team["id"] != "team-local") continue;
      for (const Json& f : team["files"]) names.push_back(stringOrEmpty(f["name"]));
    }
    return names;
  };
  auto stored = [&](const std::string& name) {
    Json storage = control("GET", "/_control/storage");
    for (const Json& f : storage["files"]) {
      if (f["name"] == name) return f;
    }
    return Json();
  };
  struct Case {
    std::string name;
    std::int64_t size;
    bool grows;
  };
  // The unchanged one last: the team's list then holds it alone.
  for (const Case& c :
       {Case{"notes.bin", 1 << 20, true}, Case{"film.bin", kLarge, true}, Case{"same.bin", 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/_control/requests");
    control("POST", "/_control/storage", Json{{"clear", true}, {"faults", Json{{{"on", "PUT"}, {"hold", true}}}}});
    std::string path = makeFile(c.name, c.size);
    Reply r = upload(Json{{"team", "team-local"}, {"paths", {path}}});
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_TRUE(eventually([&] { return control("GET", "/_control/storage")["holding"] == 1; }, 60));
    std::string id = stringOrEmpty(stored(c.name)["id"]);
    EXPECT_EQ(stored(c.name)["complete"], true);
    EXPECT_EQ(teamFiles(), std::vector<std::string>{c.name});
    if (c.grows) std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    control("POST", "/_control/storage", Json{{"release", true}});
    Json t = ended(r.json["transfers"][0]);
    if (!c.grows) {
      EXPECT_EQ(t["state"], "done") << t;
      EXPECT_EQ(t["file"], id);
      EXPECT_EQ(activityTexts().back(), "You shared " + c.name);
      EXPECT_EQ(teamFiles(), std::vector<std::string>{c.name});
      continue;
    }
    EXPECT_EQ(t["state"], "failed") << t;
    EXPECT_EQ(t["error"], std::string(kFileChanged));
    EXPECT_FALSE(t.contains("file")) << t;
    EXPECT_EQ(activityTexts().back(), "Could not share " + c.name + ": " + std::string(kFileChanged));
    // Taken back before the transfer said it failed.
    EXPECT_TRUE(teamFiles().empty());
    EXPECT_TRUE(stored(c.name).is_null());
    std::vector<Json> calls = fileCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Json{{"action", "delete"}, {"file", id}}));
  }
}

TEST_F(Uploads, TwoAtOnceAndClearing) {
  // Real stall limits: the held uploads wait for as long as the test needs.
  start(1);
  answers({{200, announced(storage_.url("/up/file"))}});
  Storage::Plan hold;
  hold.hold = true;
  storage_.plan(hold);
  storage_.plan(hold);
  std::string a = makeFile("a.bin", 100), b = makeFile("b.bin", 200), c = makeFile("c.bin", 300);
  Reply r = upload(Json{{"team", "t1"}, {"paths", {a, b, c}}});
  ASSERT_EQ(r.status, 202);
  ASSERT_TRUE(eventually([&] { return storage_.waiting() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Json list = transfers();
  EXPECT_EQ(list["active"], 3);
  std::map<std::string, int> states;
  for (const Json& t : list["transfers"]) states[stringOrEmpty(t["state"])]++;
  EXPECT_EQ(states, (std::map<std::string, int>{{"sending", 2}, {"waiting", 1}}));
  EXPECT_EQ(storage_.puts().size(), 2u);
  storage_.release();
  for (const Json& id : r.json["transfers"]) EXPECT_EQ(ended(id)["state"], "done");
  EXPECT_EQ(storage_.puts().size(), 3u);

  // One more that fails, and one that runs.
  fresh();
  answers({{200, announced(storage_.url("/up/file"))}});
  storage_.plan({500, "{\"message\":\"broken\"}"});
  Reply failed = upload(Json{{"team", "t1"}, {"paths", {a}}});
  std::string failedId = stringOrEmpty(failed.json["transfers"][0]);
  EXPECT_EQ(ended(failedId)["state"], "failed");
  Reply done = upload(Json{{"team", "t1"}, {"paths", {b}}});
  std::string doneId = stringOrEmpty(done.json["transfers"][0]);
  EXPECT_EQ(ended(doneId)["state"], "done");
  storage_.plan(hold);
  Reply running = upload(Json{{"team", "t1"}, {"paths", {c}}});
  std::string runningId = stringOrEmpty(running.json["transfers"][0]);
  ASSERT_TRUE(eventually([&] { return storage_.waiting() == 1; }));
  auto ids = [](const Json& reply) {
    std::vector<std::string> out;
    for (const Json& t : reply["transfers"]) out.push_back(stringOrEmpty(t["id"]));
    return out;
  };
  // A running one stays, whoever names it; a finished one named goes alone.
  EXPECT_EQ(ids(call("POST", "/transfers/clear", toJSON(Json{{"id", runningId}})).json),
            (std::vector<std::string>{runningId, doneId, failedId}));
  EXPECT_EQ(ids(call("POST", "/transfers/clear", toJSON(Json{{"id", failedId}})).json),
            (std::vector<std::string>{runningId, doneId}));
  EXPECT_EQ(ids(call("POST", "/transfers/clear").json), (std::vector<std::string>{runningId}));
  storage_.release();
  EXPECT_EQ(ended(runningId)["state"], "done");
}

TEST_F(Uploads, TheHostOverrideStaysWithTheServerAndASignInLostMeanwhile) {
  start(0.05, {{"KELVRA_DAVID_HOST_HEADER", "david.inside.example"}});
  answers({{200, announced(storage_.url("/up/file"))}});
  std::string a = makeFile("a.bin", 100);
  Reply r = upload(Json{{"team", "t1"}, {"paths", {a}}});
  EXPECT_EQ(ended(r.json["transfers"][0])["state"], "done");
  EXPECT_EQ(requests("/api/david/v1/files").at(0)["headers"]["host"], "david.inside.example");
  EXPECT_EQ(storage_.puts().at(0).headers["host"], storage_.hostPort());

  // The token is refused and cannot be renewed: the transfer says what to do.
  fresh();
  answers({{401, Json{{"detail", "Not authenticated"}}}});
  control("POST", "/_control/oauth", Json{{"refresh", "400"}});
  r = upload(Json{{"team", "t1"}, {"paths", {a}}});
  ASSERT_EQ(r.status, 202);
  Json t = ended(r.json["transfers"][0]);
  EXPECT_EQ(t["error"], "Sign in to Kelvra David first.");
  EXPECT_EQ(activityTexts().back(), "Could not share a.bin: Sign in to Kelvra David first.");
}

// Against the local team server's own file storage, on its second origin:
// the bytes arrive whole, through breaks, and its checks (the announced
// hash, the Host of a signed link) pass.
TEST_F(Uploads, IntoTheTeamServersStorage) {
  start(0.05, {{"KELVRA_DAVID_HOST_HEADER", "david.inside.example"}});
  std::string small = makeFile("notes.txt", 1000);
  std::string large = makeFile("film.bin", kLarge);
  struct Case {
    std::string name;
    std::string path;
    Json faults;
    std::string error;       // empty: done
    std::size_t puts;        // that reached the storage
    std::int64_t lastStart;  // where the last PUT began
  };
  const std::int64_t tenMiB = 10485760;
  std::vector<Case> cases = {
      {"small, whole", small, Json::array(), "", 1, 0},
      {"large, cut at 10 MiB and resumed", large, Json{{{"on", "PUT"}, {"cut_after", tenMiB}}}, "", 2, tenMiB},
      {"large, 503 after the body", large,
       Json{{{"on", "PUT"}, {"status", 503}, {"read_body", true}, {"body", Json{{"detail", "Try later"}}}}}, "", 2, 0},
      {"large, 403 before the body", large,
       Json{{{"on", "PUT"}, {"status", 403}, {"body", Json{{"detail", "No more room"}}}}}, "No more room", 1, 0},
      {"large, all of it said held", large,
       Json{{{"on", "PUT"}, {"cut_after", tenMiB}}, {{"on", "resume"}, {"received", kLarge}}}, "", 1, 0},
      {"large, what is held said in a text: from the start", large,
       Json{{{"on", "PUT"}, {"cut_after", tenMiB}}, {{"on", "resume"}, {"received", std::to_string(tenMiB)}}}, "", 2,
       0},
      {"large, more said held than there is", large,
       Json{{{"on", "PUT"}, {"cut_after", tenMiB}}, {{"on", "resume"}, {"received", kLarge + 5}}},
       "Kelvra David said it holds 26214406 bytes of a 26214401-byte file", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("DELETE", "/_control/requests");
    control("POST", "/_control/storage", Json{{"clear", true}, {"faults", c.faults}});
    Reply r = upload(Json{{"team", "team-local"}, {"paths", {c.path}}});
    ASSERT_EQ(r.status, 202) << r.body;
    Json t = ended(r.json["transfers"][0]);
    EXPECT_EQ(stringOrEmpty(t["error"]), c.error);
    std::vector<Json> puts;
    for (Json& q : requests()) {
      if (truthy(q["storage"])) puts.push_back(q);
    }
    ASSERT_EQ(puts.size(), c.puts);
    // The link's own host, not the team server's override.
    EXPECT_EQ(stringOrEmpty(puts.back()["headers"]["host"]).rfind("127.0.0.1:", 0), 0u);
    std::string range = stringOrEmpty(puts.back()["headers"]["content-range"]);
    EXPECT_EQ(range, c.lastStart > 0 ? "bytes " + std::to_string(c.lastStart) + "-26214400/26214401" : "");
    if (!c.error.empty() || c.name == "large, all of it said held") continue;
    EXPECT_EQ(t["state"], "done");
    Json stored, storage = control("GET", "/_control/storage");
    for (const Json& f : storage["files"]) {
      if (f["id"] == t["file"]) stored = f;
    }
    EXPECT_EQ(stored["complete"], true) << stored;
    EXPECT_EQ(stored["sha256"], hexLower(sha256(readText(c.path))));
  }
}

}  // namespace
}  // namespace crew
