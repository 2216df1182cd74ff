#include "chat_cache.h"

#include "clock.h"
#include "json.h"
#include "platform.h"
#include "test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

// Gzip of the chunk repeated, then the tail, made in steps so that a body of
// any size costs only its compressed form.
std::string gzipOf(const std::string& chunk, std::size_t times = 1, const std::string& tail = "") {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[65536];
  for (std::size_t i = 0; i <= times; ++i) {
    const std::string& piece = i < times ? chunk : tail;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    int flush = i == times ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

double mtimeOf(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

ino_t inodeOf(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

void setMtime(const std::string& file, double t) {
  timespec ts{static_cast<time_t>(t), 0};
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// A thread list of one person: each team with the ids of its threads.
std::string threadList(const std::string& me,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& teams) {
  Json david = Json::array();
  for (const auto& [team, ids] : teams) {
    Json threads = Json::array();
    for (const auto& id : ids) threads.push_back({{"id", id}, {"title", "about " + id}});
    david.push_back({{"id", team}, {"label", "Team " + team}, {"threads", threads}});
  }
  return toJSON(Json{{"me", me}, {"david", david}});
}

class ChatCacheTest : public StateTest {
 protected:
  std::string dir() const { return file("chat-cache"); }
  std::string fileOf(const std::string& key) const { return dir() + "/" + key + ".json.gz"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::is_directory(dir())) return out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t threadFiles() const {
    std::size_t n = 0;
    for (const auto& name : names()) n += name.rfind("t-", 0) == 0;
    return n;
  }

  void SetUp() override {
    StateTest::SetUp();
    cache_.emplace(dir());
  }

  ManualClock clock_;
  UseClock use_{clock_};
  std::optional<ChatCache> cache_;
};

ServerRequest request(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> query = {}) {
  ServerRequest r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.query = std::move(query);
  return r;
}

TEST(ChatCacheKeys, OnlyPlainReadsOfTheListAndOfThreadsHaveOne) {
  std::string id80(80, 'a');
  struct Case {
    ServerRequest req;
    std::string key;
  } cases[] = {
      {request("GET", "/threads"), "threads"},
      {request("GET", "/threads", {{"cached", "1"}}), "threads"},
      {request("GET", "/threads", {{"cached", "0"}}), "threads"},
      {request("GET", "/threads", {{"team", "x"}}), ""},
      {request("GET", "/threads", {{"cached", "1"}, {"team", "x"}}), ""},
      {request("POST", "/threads"), ""},
      {request("GET", "/thread/Ab9_-z"), "t-Ab9_-z"},
      {request("GET", "/thread/" + id80, {{"cached", "1"}}), "t-" + id80},
      {request("GET", "/thread/" + id80 + "b"), ""},
      {request("GET", "/thread/a.b"), ""},
      {request("GET", "/thread/a/b"), ""},
      {request("GET", "/thread/"), ""},
      {request("GET", "/thread/abc", {{"since", "4"}}), ""},
      {request("POST", "/thread/abc"), ""},
      {request("GET", "/threadsx"), ""},
      {request("GET", "/parts", {{"cached", "1"}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatCache::keyOf(c.req), c.key) << c.req.method << " " << c.req.path;
  // An id whose "/" came percent-encoded is no id.
  ServerRequest encoded = request("GET", "/thread/a/b");
  encoded.target = "/thread/a%2Fb";
  EXPECT_EQ(ChatCache::keyOf(encoded), "");
}

TEST(ChatCacheKeys, ThreadIdsOfTheList) {
  using Ids = std::set<std::string>;
  struct Case {
    std::string body;
    std::optional<Ids> ids;
  } cases[] = {
      {threadList("ann", {{"T1", {"a", "b"}}, {"T2", {"c"}}}), Ids{"a", "b", "c"}},
      {R"({"me":"ann"})", Ids{}},
      {R"({"david":[{"id":"T","threads":null},null]})", Ids{}},
      {R"({"david":{"id":"T"}})", std::nullopt},
      {R"({"david":[{"threads":[{"id":7}]}]})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listedThreads(c.body), c.ids) << c.body;
}

TEST_F(ChatCacheTest, SavesGzipThatOthersReadWithATagOfTheBody) {
  std::string body = R"({"id":"a","messages":[{"seq":1,"text":"hello"}]})";
  std::string tag = cache_->put("t-a", body);
  ASSERT_TRUE(exists(fileOf("t-a")));
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(fileOf("t-a")), 0600u);
  // gzip at the fastest level marks so in its header.
  EXPECT_EQ(readText(fileOf("t-a"))[8], '\4');
  Captured z = capture({"zcat", fileOf("t-a")});
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.out, body);

  writeText(dir_->path() + "/body", body);
  Captured sum = capture({"sha256sum", dir_->path() + "/body"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(tag, "\"" + sum.out.substr(0, 16) + "\"");
  EXPECT_EQ(ChatCache::etagOf(body), tag);

  auto got = cache_->get("t-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, body);
  EXPECT_EQ(got->tag, tag);
  // The tags are rebuilt from the files by a cache that starts anew.
  ChatCache later(dir());
  auto again = later.get("t-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tag, tag);
  EXPECT_FALSE(later.get("t-b"));

  cache_->drop("t-a");
  EXPECT_FALSE(exists(fileOf("t-a")));
  EXPECT_FALSE(cache_->get("t-a"));
  cache_->put("threads", threadList("ann", {}));
  cache_->clear();
  EXPECT_FALSE(exists(dir()));
}

TEST_F(ChatCacheTest, AnIdenticalBodyIsNotWrittenAgain) {
  std::string body = R"({"id":"a"})";
  std::string tag = cache_->put("t-a", body);
  double written = mtimeOf(fileOf("t-a"));
  EXPECT_NEAR(written, clock_.wall(), 1e-3);
  ino_t inode = inodeOf(fileOf("t-a"));
  clock_.advance(10);
  EXPECT_EQ(cache_->put("t-a", body), tag);
  EXPECT_EQ(mtimeOf(fileOf("t-a")), written);
  EXPECT_EQ(inodeOf(fileOf("t-a")), inode);
  EXPECT_TRUE(names() == std::vector<std::string>{"t-a.json.gz"});

  // Another body is written, at the clock's time.
  EXPECT_NE(cache_->put("t-a", R"({"id":"a","n":2})"), tag);
  EXPECT_NEAR(mtimeOf(fileOf("t-a")), clock_.wall(), 1e-3);
  // The known tag is no reason to skip a file that went away.
  cache_->put("t-a", body);
  fs::remove(fileOf("t-a"));
  cache_->put("t-a", body);
  EXPECT_EQ(cache_->get("t-a")->body, body);
}

TEST_F(ChatCacheTest, TheLeastRecentlyUsedOfMoreThan120ThreadsGoes) {
  std::vector<std::string> ids;
  for (int i = 0; i <= 120; ++i) ids.push_back("id" + std::to_string(i));
  // The list itself is no thread file and does not count.
  cache_->put("threads", threadList("ann", {{"T", ids}}));
  for (int i = 0; i < 120; ++i) {
    cache_->put("t-id" + std::to_string(i), "{\"id\":" + std::to_string(i) + "}");
    clock_.advance(1);
  }
  EXPECT_EQ(threadFiles(), 120u);
  // A read counts as use and sets the file's time to the clock's.
  ASSERT_TRUE(cache_->get("t-id0"));
  EXPECT_NEAR(mtimeOf(fileOf("t-id0")), clock_.wall(), 1e-3);
  clock_.advance(1);

  cache_->put("t-id120", "{}");
  EXPECT_EQ(threadFiles(), 120u);
  EXPECT_TRUE(exists(fileOf("t-id0")));
  EXPECT_FALSE(exists(fileOf("t-id1")));
  EXPECT_FALSE(cache_->get("t-id1"));
  EXPECT_TRUE(exists(fileOf("t-id2")));
  EXPECT_TRUE(exists(fileOf("t-id120")));
  EXPECT_TRUE(exists(fileOf("threads")));
}

TEST_F(ChatCacheTest, FourMiBForTheFolderWithTheListKept) {
  // Random bytes do not compress: each file is about its body's size.
  const std::size_t body = 900 * 1024;
  for (int i = 0; i < 4; ++i) {
    cache_->put("t-" + std::to_string(i), randomBytes(body, static_cast<unsigned>(i)));
    clock_.advance(1);
  }
  EXPECT_EQ(threadFiles(), 4u);

  // A young temporary file of a write under way counts towards the total; an
  // old one was left by a writer that died and goes.
  writeText(dir() + "/.ombrel-111", std::string(600 * 1024, 'x'));
  setMtime(dir() + "/.ombrel-111", clock_.wall() - 30);
  writeText(dir() + "/.ombrel-222", "left behind");
  setMtime(dir() + "/.ombrel-222", clock_.wall() - 120);
  cache_->put("t-4", "{}");
  EXPECT_FALSE(exists(dir() + "/.ombrel-222"));
  EXPECT_TRUE(exists(dir() + "/.ombrel-111"));
  EXPECT_TRUE(names() ==
              (std::vector<std::string>{".ombrel-111", "t-1.json.gz", "t-2.json.gz", "t-3.json.gz", "t-4.json.gz"}));

  // A list over the limit by itself: every thread goes, the list stays.
  clock_.advance(1);
  std::string list = randomBytes(kChatCacheBytes + 1024, 9);
  std::string tag = cache_->put("threads", list);
  EXPECT_EQ(threadFiles(), 0u);
  auto got = cache_->get("threads");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, list);
  EXPECT_EQ(got->tag, tag);
}

TEST_F(ChatCacheTest, ThreadListOfAnotherPersonOrWithoutAThreadClearsThose) {
  cache_->put("threads", threadList("ann", {{"T1", {"a", "b"}}, {"T2", {"c"}}}));
  for (const char* key : {"t-a", "t-b", "t-c", "t-d"}) cache_->put(key, key);
  // A thread the list does not name goes at the next list.
  cache_->put("threads", threadList("ann", {{"T1", {"a", "b"}}, {"T2", {"c"}}, {"T3", {}}}));
  EXPECT_TRUE(names() == (std::vector<std::string>{"t-a.json.gz", "t-b.json.gz", "t-c.json.gz", "threads.json.gz"}));
  cache_->put("threads", threadList("ann", {{"T1", {"a"}}, {"T2", {"c"}}}));
  EXPECT_TRUE(names() == (std::vector<std::string>{"t-a.json.gz", "t-c.json.gz", "threads.json.gz"}));
  // A list that does not decode deletes nothing.
  cache_->put("threads", R"({"me":"ann","david":"soon"})");
  EXPECT_EQ(threadFiles(), 2u);
  cache_->put("threads", threadList("ann", {{"T1", {"a"}}, {"T2", {"c"}}}));

  // Another person: every copy of the one before goes, even of threads both
  // lists name.
  cache_->put("threads", threadList("bob", {{"T1", {"a"}}, {"T2", {"c"}}}));
  EXPECT_TRUE(names() == std::vector<std::string>{"threads.json.gz"});
  EXPECT_NE(cache_->get("threads")->body.find("\"bob\""), std::string::npos);

  // A saved list that cannot be read back counts as another person's.
  cache_->put("t-a", "a");
  writeText(fileOf("threads"), "not gzip");
  cache_->put("threads", threadList("bob", {{"T1", {"a"}}}));
  EXPECT_FALSE(exists(fileOf("t-a")));
  // A new list with no `me` belongs to nobody, so to another person.
  cache_->put("t-a", "a");
  cache_->put("threads", R"({"david":[{"id":"T1","threads":[{"id":"a"}]}]})");
  EXPECT_FALSE(exists(fileOf("t-a")));
  // One whose `me` is no text says nothing about its owner.
  cache_->put("t-a", "a");
  cache_->put("threads", R"({"me":7,"david":[{"id":"T1","threads":[{"id":"a"}]}]})");
  EXPECT_TRUE(exists(fileOf("t-a")));
}

TEST_F(ChatCacheTest, DamagedFilesAreDeletedAndMiss) {
  std::string good = gzipOf("{\"id\":\"a\"}");
  const std::string mib(1024 * 1024, '\0');
  const std::size_t mibs = kCachedBodyLimit / mib.size();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain JSON", "{\"id\":\"a\"}"},
      {"empty", ""},
      {"gzip header, then noise", good.substr(0, 10) + randomBytes(200, 1)},
      {"cut short", good.substr(0, good.size() - 6)},
      {"another member after it", good + good},
      {"a wrong checksum", good.substr(0, good.size() - 8) + "\1\2\3\4" + good.substr(good.size() - 4)},
      // Small on disk, one byte over the limit once inflated.
      {"past 32 MiB", gzipOf(mib, mibs, std::string(1, '\0'))},
  };
  fs::create_directories(dir());
  for (const auto& c : cases) {
    writeText(fileOf("t-a"), c.bytes);
    EXPECT_FALSE(cache_->get("t-a")) << c.name;
    EXPECT_FALSE(exists(fileOf("t-a"))) << c.name;
  }
  ASSERT_LT(cases[6].bytes.size(), 100u * 1024);

  // Exactly the limit is still a body.
  writeText(fileOf("t-a"), gzipOf(mib, mibs));
  auto got = cache_->get("t-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.size(), kCachedBodyLimit);
}

TEST_F(ChatCacheTest, DropTeamByIdOrLabelTakesItsThreadsAlong) {
  // Numbers pass through exactly as the team server wrote them.
  std::string list = R"({"me":"ann","big":12345678901234567890,"david":[)"
                     R"({"id":"T1","label":"Alpha","threads":[{"id":"a","score":1.50},{"id":"b"}]},)"
                     R"({"id":"T2","label":"Beta","threads":[{"id":"c","at":1700000000.123456789}]},)"
                     R"({"id":"T3","label":"Alpha2","threads":[]}]})";
  cache_->put("threads", list);
  for (const char* key : {"t-a", "t-b", "t-c"}) cache_->put(key, key);

  cache_->dropTeam("Alpha");
  EXPECT_TRUE(names() == (std::vector<std::string>{"t-c.json.gz", "threads.json.gz"}));
  auto saved = cache_->get("threads");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body, R"({"big":12345678901234567890,"david":[)"
                         R"({"id":"T2","label":"Beta","threads":[{"at":1700000000.123456789,"id":"c"}]},)"
                         R"({"id":"T3","label":"Alpha2","threads":[]}],"me":"ann"})");
  EXPECT_EQ(saved->tag, ChatCache::etagOf(saved->body));

  cache_->dropTeam("T2");
  EXPECT_TRUE(names() == std::vector<std::string>{"threads.json.gz"});
  EXPECT_EQ(cache_->get("threads")->body,
            R"({"big":12345678901234567890,"david":[{"id":"T3","label":"Alpha2","threads":[]}],"me":"ann"})");

  // A saved list that is not JSON goes; with none saved nothing is made.
  cache_->put("threads", "[not json");
  cache_->dropTeam("T3");
  EXPECT_FALSE(exists(fileOf("threads")));
  cache_->dropTeam("T3");
  EXPECT_FALSE(exists(fileOf("threads")));
}

TEST_F(ChatCacheTest, AFailedWriteKeepsTheOldCopyAndStillAnswersTheTag) {
  // No folder can be made where a file is in the way.
  writeText(dir(), "in the way");
  EXPECT_EQ(cache_->put("t-a", "new"), ChatCache::etagOf("new"));
  EXPECT_FALSE(cache_->get("t-a"));
  fs::remove(dir());

  std::string old = randomBytes(100, 1);
  std::string oldTag = cache_->put("t-a", old);
  {
    // A file-size limit makes the next write fail (as root too).
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string fresh = randomBytes(64 * 1024, 2);
    EXPECT_EQ(cache_->put("t-a", fresh), ChatCache::etagOf(fresh));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
  }
  auto got = cache_->get("t-a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, old);
  EXPECT_EQ(got->tag, oldTag);
  EXPECT_TRUE(names() == std::vector<std::string>{"t-a.json.gz"});
}

TEST_F(ChatCacheTest, ConcurrentUseKeepsEveryCopyWhole) {
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < 200; ++i) {
        std::string key = "t-" + std::to_string(i % 7);
        std::string body = key + ":" + std::to_string(w) + ":" + std::to_string(i);
        cache_->put(key, body);
        if (auto got = cache_->get(key)) {
          EXPECT_EQ(got->tag, ChatCache::etagOf(got->body));
          EXPECT_EQ(got->body.rfind(key + ":", 0), 0u);
        }
        if (i % 50 == 0) cache_->drop(key);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace crew
