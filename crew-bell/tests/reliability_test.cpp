// Twenty chats whose hooks run in loops, bursts of team messages, and hooks
// and the hub killed at random, from a new state folder on: every message
// must end in exactly one place.
#include "jsonlines.h"
#include "loose.h"
#include "notices.h"
#include "sessions.h"
#include "statedir.h"
#include "test_util.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace crew {
namespace {

using namespace crew::test;
namespace fs = std::filesystem;

class Reliability : public TeamServerTest {
 protected:
  static constexpr int kChats = 20;

  void SetUp() override {
    TeamServerTest::SetUp();
    signInDirect();
    for (int i = 0; i < kChats; ++i) {
      chats_.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "300"}, childEnv()));
    }
  }

  // Hubs killed at random, with short windows.
  static constexpr const char* kTimings = R"({"scale": 0.1, "tick": 0.5})";
  // A batch window of 3 s, long enough to end a hub inside it for sure.
  static constexpr const char* kLongWindow = R"({"scale": 2, "tick": 0.5})";
  void startTheHub(const char* timings = kTimings) {
    std::lock_guard<std::mutex> g(hubMu_);
    hub_ = HubTest::startHub({"hub", "--keep"}, {{"KELVRA_DAVID_TEST_HUB_TIMINGS", timings}});
  }
  int ackCalls() { return static_cast<int>(requests("/api/david/v1/ack").size()); }

  // A hub with a long window reads a burst and is ended (by the signal)
  // before the burst's batch begins.
  void endInsideTheWindow(int sig, std::mt19937& rng) {
    std::size_t connections = requests("/mcp").size();
    startTheHub(kLongWindow);
    // Its own stream is the one open.
    ASSERT_TRUE(eventually([&] {
      return requests("/mcp").size() > connections && control("GET", "/_control/streams")["open"] == 1;
    })) << readText(file("listener.log"));
    // What an earlier hub left is routed first, without a window.
    ASSERT_TRUE(eventually([&] { return !exists(file("incoming.jsonl")) && !exists(file("routing.jsonl")); }));
    int acks = ackCalls();
    control("POST", "/_control/events", burst(rng, 40, false));
    ASSERT_TRUE(eventually([&] { return control("GET", "/_control/streams")["queued"] == 0; }));
    // Read by now, and its batch not begun: no acknowledgement asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(ackCalls(), acks) << "the burst was routed before the hub ended";
    std::lock_guard<std::mutex> g(hubMu_);
    hub_->signal(sig);
    ASSERT_TRUE(hub_->wait(10).has_value());
    ++hubKills_;
  }

  // A hook process; its output is kept, and it may be killed while it runs.
  void hook(int chat, const std::string& command, const Json& input) {
    auto env = childEnv();
    env["KELVRA_DAVID_SESSION"] = std::to_string(chats_[static_cast<std::size_t>(chat)]->pid());
    env["KELVRA_DAVID_NO_HUB"] = "1";
    long pid = 0;
    Ran r = run({programPath(), command}, env, toJSON(input), 30, [&](long p) {
      pid = p;
      std::lock_guard<std::mutex> g(runningMu_);
      running_.insert(p);
    });
    bool killed;
    {
      std::lock_guard<std::mutex> g(runningMu_);
      running_.erase(pid);
      killed = killedHooks_.count(pid) > 0;
    }
    std::lock_guard<std::mutex> g(outMu_);
    outputs_.push_back({r.out + r.err, killed,
                        command + " of chat " + std::to_string(chat) + " (pid " + std::to_string(pid) + ", status " +
                            std::to_string(r.status) + ")"});
  }

  Json promptInput(int chat, const std::string& text) {
    return Json{{"session_id", "s" + std::to_string(chat)},
                {"prompt", text},
                {"cwd", "/work/c" + std::to_string(chat)},
                {"hook_event_name", "UserPromptSubmit"}};
  }

  // One chat's life: prompts, David tool calls, now and then its end and a
  // new start; its wake hook waits beside them.
  void chatLoop(int chat) {
    std::mt19937 rng(static_cast<unsigned>(chat * 7919 + 1));
    int round = 0;
    while (!stop_) {
      hook(chat, "prompt", promptInput(chat, round % 3 == 0 ? "ask ob" : "go on"));
      hook(chat, "tool",
           Json{{"session_id", "s" + std::to_string(chat)},
                {"cwd", "/work/c" + std::to_string(chat)},
                {"tool_name", "mcp__kelvra-teams__david_inbox"},
                {"tool_input", Json::object()}});
      if (rng() % 12 == 0) hook(chat, "end", Json{{"session_id", "s" + std::to_string(chat)}});
      ++round;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    }
  }
  void wakeLoop(int chat) {
    while (!stop_) hook(chat, "wake", Json::object());
  }

  // Kills running hooks now and then, and the hub about once a second.
  void killer() {
    std::mt19937 rng(4242);
    auto lastHub = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15 + rng() % 30));
      {
        std::lock_guard<std::mutex> g(runningMu_);
        if (!running_.empty() && rng() % 3 == 0) {
          auto it = running_.begin();
          std::advance(it, static_cast<long>(rng() % running_.size()));
          killedHooks_.insert(*it);
          ::kill(static_cast<pid_t>(*it), SIGKILL);
          ++hookKills_;
        }
      }
      if (std::chrono::steady_clock::now() - lastHub > std::chrono::milliseconds(700 + rng() % 600)) {
        lastHub = std::chrono::steady_clock::now();
        {
          std::lock_guard<std::mutex> g(hubMu_);
          hub_->signal(SIGKILL);
          hub_->wait(5);
        }
        ++hubKills_;
        startTheHub();
      }
    }
  }

  // A burst of messages, each token unique; most are kept whole so that
  // every one of them shows in the text a chat receives. With inPerson some
  // are written in person, which closes their batch at once.
  Json burst(std::mt19937& rng, int n, bool inPerson) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) {
      std::string id = "r" + std::to_string(sent_++);
      Json e = {{"id", id},
                {"thread", "th-" + id},
                {"team", "core"},
                {"seq", 1},
                {"from", "ana"},
                {"subject", "S"},
                {"kind", "note"},
                {"summary", "[" + id + "]"},
                {"reply_to_thread", "elsewhere"},
                {"reply_to_seq", 1}};
      auto kind = static_cast<unsigned>(rng() % 10);
      if (kind == 0 && inPerson) e["by_person"] = true;
      if (kind == 1) e["interrupt"] = false;  // a spaced notice, on a thread of its own
      out.push_back(e);
    }
    return out;
  }
  void sender() {
    std::mt19937 rng(99);
    while (!stop_) {
      control("POST", "/_control/events", burst(rng, 1 + static_cast<int>(rng() % 60), true));
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    }
  }

  // Where each message is now.
  struct Tally {
    std::map<std::string, int> seen;
    std::map<std::string, std::vector<std::string>> where;
    std::set<std::string> printedByKilled;
  };
  Tally tally() {
    Tally t;
    static const std::regex token(R"(\[(r\d+)\])");
    {
      std::lock_guard<std::mutex> g(outMu_);
      for (const auto& o : outputs_) {
        for (std::sregex_iterator it(o.text.begin(), o.text.end(), token), end; it != end; ++it) {
          ++t.seen[(*it)[1]];
          t.where[(*it)[1]].push_back(o.who);
          if (o.killed) t.printedByKilled.insert((*it)[1]);
        }
      }
    }
    auto countNotices = [&](const std::string& path) {
      for (const auto& n : parseLines(readText(path))) {
        // A line whose hold is settled went elsewhere and counts there.
        std::string hold = stringOrEmpty(member(n, "codex_delivery"));
        if (!hold.empty() && settledHold(hold)) continue;
        ++t.seen[stringOrEmpty(member(n, "id"))];
        t.where[stringOrEmpty(member(n, "id"))].push_back(path);
      }
    };
    countNotices(file("pending.jsonl"));
    for (const auto& c : chats_) countNotices(file(mailbox(c->pid())));
    Json spaced = parseJSON(readText(file("guarded-notices.json"))).value_or(Json::object());
    for (const auto& [thread, entry] : spaced.items()) {
      for (const auto& item : member(entry, "items")) {
        ++t.seen[stringOrEmpty(member(item, "id"))];
        t.where[stringOrEmpty(member(item, "id"))].push_back("guarded-notices.json");
      }
    }
    std::string log = readText(file("listener.log"));
    static const std::regex busy(R"(hub busy: event (r\d+) waits)");
    for (std::sregex_iterator it(log.begin(), log.end(), busy), end; it != end; ++it) ++t.seen[(*it)[1]];
    return t;
  }

  std::unique_ptr<Child> hub_;
  std::mutex hubMu_;
  std::vector<std::unique_ptr<Child>> chats_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, hookKills_{0}, hubKills_{0};
  std::mutex runningMu_, outMu_;
  std::set<long> running_, killedHooks_;
  struct Output {
    std::string text;
    bool killed;
    std::string who;
  };
  std::vector<Output> outputs_;
};

TEST_F(Reliability, EveryMessageEndsInExactlyOnePlace) {
  for (int i = 0; i < kChats; ++i) hook(i, "prompt", promptInput(i, "ask ob"));
  // The state folder is new: no stream position is saved, and the server
  // sends a reconnecting hub nothing it wrote before. The first hub is killed
  // inside its first batch window, the next stopped inside its own.
  ASSERT_FALSE(exists(file("cursor.json")));
  std::mt19937 rng(7);
  ASSERT_NO_FATAL_FAILURE(endInsideTheWindow(SIGKILL, rng));
  ASSERT_NO_FATAL_FAILURE(endInsideTheWindow(SIGTERM, rng));
  startTheHub();
  std::vector<std::thread> threads;
  for (int i = 0; i < kChats; ++i) {
    threads.emplace_back([this, i] { chatLoop(i); });
    threads.emplace_back([this, i] { wakeLoop(i); });
  }
  std::thread send([this] { sender(); });
  std::thread kill([this] { killer(); });
  std::this_thread::sleep_for(std::chrono::seconds(6));
  stop_ = true;
  send.join();
  kill.join();
  // Waiting wakes would wait on for a while: stopped, as a host ends them.
  {
    std::lock_guard<std::mutex> g(runningMu_);
    for (long p : running_) ::kill(static_cast<pid_t>(p), SIGTERM);
  }
  for (auto& t : threads) t.join();

  // Settle: the last hub routes and releases everything the server holds,
  // however long a loaded machine takes for it.
  // (On a time-out the tally below names what is missing.)
  EXPECT_TRUE(eventually(
      [&] {
        for (const char* journal : {"incoming.jsonl", "routing.jsonl", "spacing.jsonl"}) {
          if (exists(file(journal))) return false;
        }
        Tally t = tally();
        for (int i = 0; i < sent_; ++i) {
          if (!t.seen.count("r" + std::to_string(i))) return false;
        }
        return true;
      },
      60));
  Tally t = tally();
  auto& seen = t.seen;
  auto& where = t.where;
  auto& printedByKilled = t.printedByKilled;

  int lost = 0, twice = 0, twiceAtAKill = 0;
  for (int i = 0; i < sent_; ++i) {
    std::string id = "r" + std::to_string(i);
    int n = seen.count(id) ? seen[id] : 0;
    if (n == 0) {
      ++lost;
      ADD_FAILURE() << id << " is nowhere";
    } else if (n > 1 && printedByKilled.count(id)) {
      // Printed by a hook that was killed in the instant between writing
      // it and recording the hand-over: the one window no file can close.
      ++twiceAtAKill;
    } else if (n > 1) {
      ++twice;
      std::string places;
      for (const auto& w : where[id]) places += "\n  " + w;
      ADD_FAILURE() << id << " is in " << n << " places:" << places;
    }
  }
  std::cout << sent_ << " messages, " << hookKills_ << " hooks and " << hubKills_ << " hubs killed; " << lost
            << " lost, " << twice << " twice, " << twiceAtAKill << " twice after a kill while printing\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);

  // Every state file still reads.
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind(".ombrel-", 0) == 0) continue;
    if (endsWith(name, ".json")) {
      EXPECT_TRUE(parseObject(readText(e.path().string()))) << e.path();
    } else if (endsWith(name, ".jsonl")) {
      std::string text = readText(e.path().string());
      std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      EXPECT_EQ(parseLines(text).size(), lines) << e.path();
    }
  }
}

}  // namespace
}  // namespace crew
