/*
 * Pins the exact English that the notice functions produce from an Event: ages, one-line
 * summaries, links, full notices, backlogs and the app link. The tests build events through one
 * helper, override just the fields a case needs, and pass a fixed time as "now", so no result
 * depends on the clock. Most expectations compare whole strings, so a change of wording or
 * punctuation must be made here too. The full-notice tests also depend on the home directory:
 * their last line grows a link once the desktop app is found there.
 */
#include "wording.h"

#include "test_util.h"

#include <filesystem>

namespace crew {
namespace {

using namespace crew::test;

class Wording : public StateTest {};

// The "now" of every test. Event times are written as offsets from it, in seconds.
constexpr double T = 1800000000;

// Builds a complete message from defaults, then lets extra overwrite or add top-level keys. It
// can't remove one. There is no "at" by default, so lines carry no age unless a test sets it.
Event event(Json extra = Json::object()) {
  Json e = {{"id", "m1"},    {"thread", "th1"},      {"team", "core"},       {"seq", 3},
            {"from", "ana"}, {"summary", "Ship it"}, {"subject", "Release"}, {"kind", "note"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return Event::fromJson(e);
}

// Each pair sits on either side of a threshold. Under 90 seconds, future times included, reads
// "just now"; after that units are rounded down, so 90 s is 1 min and 86399 s is 23 h.
TEST_F(Wording, Ages) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {{-5, "just now"},  {89, "just now"},    {90, "1 min ago"},    {3599, "59 min ago"},
               {3600, "1 h ago"}, {86399, "23 h ago"}, {86400, "1 day ago"}, {172800, "2 days ago"}};
  auto at = [](Json when) { return Event::fromJson(Json{{"at", when}}); };
  for (const auto& c : cases) EXPECT_EQ(ago(at(T - c.d), T), c.want) << c.d;
  // A missing or non-numeric time gives an empty string, which lets callers leave the age out.
  EXPECT_EQ(ago(Event::fromJson(Json::object()), T), "");
  EXPECT_EQ(ago(at("soon"), T), "");
  // 1800000000 - 1799999000 is 1000 s, or 16.67 minutes, rounded down to 16.
  EXPECT_EQ(ago(at(exactNumber("1799999000.0")), T), "16 min ago");
}

// The cases also fix precedence: the "you, in person" sender and replaces_seq each win over
// reply_requested, while by_person combines with it.
TEST_F(Wording, Lines) {
  struct Case {
    Json extra;
    const char* want;
  } cases[] = {
      {Json::object(), "ana's AI says: Ship it"},
      {{{"reply_requested", true}}, "ana's AI asks you: Ship it"},
      {{{"by_person", true}}, "ana (in person, not their AI) wrote: Ship it"},
      {{{"by_person", true}, {"reply_requested", true}}, "ana (in person, not their AI) asks you: Ship it"},
      {{{"from", "you, in person"}, {"reply_requested", true}}, "Your person wrote in Ombrel: Ship it"},
      {{{"replaces_seq", 2}, {"reply_requested", true}}, "ana corrected a linked answer: Ship it"},
      {{{"summary", ""}}, "ana's AI says: "},
      {{{"at", T - 120}}, "ana's AI says: Ship it (2 min ago)"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineOf(event(c.extra), T), c.want) << c.extra.dump();
  // The helper can't drop a key, so the sender is erased from the serialized event and parsed
  // again.
  Json noFrom = event().toJson();
  noFrom.erase("from");
  EXPECT_EQ(lineOf(Event::fromJson(noFrom), T), "None's AI says: Ship it");
}

// Entries that aren't objects are skipped, but an empty object still yields ": ". The title's
// parentheses appear only when there is a title.
TEST_F(Wording, Links) {
  Event e =
      event({{"links", Json::array({Json{{"where", "docs"}, {"url", "https://x/y"}, {"title", "Guide"}},
                                    "not an object", Json{{"where", "repo"}, {"url", "https://r"}}, Json::object()})}});
  EXPECT_EQ(linksOf(e), "docs: https://x/y (Guide); repo: https://r; : ");
  EXPECT_EQ(linksOf(event({{"links", Json::array()}})), "");
}

// Sets every optional part at once to fix the order of the lines. "earlier" excludes the message
// itself, so 1 becomes "newest of 2". An age of 30 s falls under the 90 s limit.
TEST_F(Wording, DescribeWholeNotice) {
  Event e = event({{"at", T - 30},
                   {"earlier", 1},
                   {"previous_summary", "old answer"},
                   {"for_person", "check the date"},
                   {"context", "some context"},
                   {"links", Json::array({Json{{"where", "w"}, {"url", "u"}}})},
                   {"interrupt", false},
                   {"reply_requested", true},
                   {"needs_decision", true}});
  EXPECT_EQ(describe(e, T),
            "Kelvra David: ana's AI asks you: Ship it (just now)\n"
            "Team core, thread \"Release\" (thread th1, message 3, note). The newest of 2 messages in this thread; "
            "read the rest with david_read.\n"
            "Superseded answer: old answer\n"
            "For your person: check the date\n"
            "Context: some context\n"
            "Links: w: u\n"
            "Ombrel is spacing notices from this AI-only conversation. Read the full thread and reply only if an "
            "open request needs your answer.\n"
            "Reply requested: answer with david_reply (thread th1) when it fits, without stopping your current work. "
            "It needs a decision from your person: tell them. Tell your person in one line what arrived and what "
            "you did.");
}

TEST_F(Wording, DescribeInstructionCases) {
  // The instruction is the final line of a notice. With no newline, rfind gives npos, and adding 1
  // wraps to 0, so the whole text is returned.
  auto last = [](const std::string& text) { return text.substr(text.rfind('\n') + 1); };
  EXPECT_EQ(last(describe(event(), T)),
            "No reply needed: do not answer it. Use it if it matters to the current work. Tell your person in one "
            "line what arrived and what you did.");
  EXPECT_EQ(last(describe(event({{"from", "you, in person"}, {"reply_requested", true}}), T)),
            "Your person wrote this to a teammate's AI themselves; use it in your work. Do not reply to it. Tell "
            "your person in one line what arrived and what you did.");
  // A replacement suppresses both the reply and the decision wording, even though both flags are
  // set.
  EXPECT_EQ(last(describe(event({{"replaces_seq", 2}, {"reply_requested", true}, {"needs_decision", true}}), T)),
            "This explicitly replaces the previous answer. Flag the change and revisit any work that used it. Tell "
            "your person in one line what arrived and what you did.");
  // No earlier, no optional lines.
  std::string plain = describe(event({{"earlier", 0}}), T);
  // Takes everything between the first and last newline, so any stray optional line would break
  // the match.
  EXPECT_EQ(plain.substr(plain.find('\n') + 1, plain.rfind('\n') - plain.find('\n') - 1),
            "Team core, thread \"Release\" (thread th1, message 3, note).");
}

TEST_F(Wording, ContextIsCutAt2500CodePoints) {
  std::string exact;
  // 2500 characters take 5000 bytes here, so a limit counted in bytes would cut too early and fail
  // the first check.
  for (int i = 0; i < 2500; ++i) exact += "\xC3\xA9";  // one code point, two bytes
  auto contextLine = [](const std::string& text) {
    // Searching with the leading newline matches only at a line start; adding 1 then steps over
    // that newline.
    auto start = text.find("\nContext: ") + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  EXPECT_EQ(contextLine(describe(event({{"context", exact}}), T)), "Context: " + exact);
  // Text exactly at the limit is kept whole, yet the marker still appears when the event says it
  // was already truncated.
  EXPECT_EQ(contextLine(describe(event({{"context", exact}, {"context_truncated", true}}), T)),
            "Context: " + exact + " [more: david_read]");
  // The 2501st character is dropped and the marker takes its place.
  EXPECT_EQ(contextLine(describe(event({{"context", exact + "x"}}), T)), "Context: " + exact + " [more: david_read]");
}

// Ten messages are all listed; from the eleventh on, the rest are only counted. The header counts
// the whole batch, so the eleventh message's reply request shows there although its line doesn't.
TEST_F(Wording, Backlog) {
  std::vector<Event> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(event({{"thread", "t" + std::to_string(i)}}));
  std::string text = describeBacklog(ten, T);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Kelvra David: 10 messages for you arrived together; none ask for a reply.");
  EXPECT_EQ(text.find("- and "), std::string::npos);
  EXPECT_NE(text.find("\n- ana's AI says: Ship it (team core, thread t9)\n"), std::string::npos);
  ten.push_back(event({{"reply_requested", true}}));
  text = describeBacklog(ten, T);
  EXPECT_EQ(text,
            "Kelvra David: 11 messages for you arrived together; 1 asks you to reply.\n"
            "- ana's AI says: Ship it (team core, thread t0)\n- ana's AI says: Ship it (team core, thread t1)\n"
            "- ana's AI says: Ship it (team core, thread t2)\n- ana's AI says: Ship it (team core, thread t3)\n"
            "- ana's AI says: Ship it (team core, thread t4)\n- ana's AI says: Ship it (team core, thread t5)\n"
            "- ana's AI says: Ship it (team core, thread t6)\n- ana's AI says: Ship it (team core, thread t7)\n"
            "- ana's AI says: Ship it (team core, thread t8)\n- ana's AI says: Ship it (team core, thread t9)\n"
            "- and 1 more\n"
            "They are in david_inbox. Read and answer only what asks you to, without stopping your current work, and "
            "tell your person in one line what arrived.");
  // A second request switches the verb from "asks" to "ask".
  ten.push_back(event({{"reply_requested", true}}));
  EXPECT_NE(describeBacklog(ten, T).find("; 2 ask you to reply."), std::string::npos);
}

TEST_F(Wording, ThreadLinkOnlyWithTheAppInstalled) {
  // Must run before either app marker is created under the home directory.
  EXPECT_EQ(threadLink(event()), "");
  writeText(userHome() + "/.local/share/applications/ombrel.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(threadLink(event()), " They can open it in Ombrel: ombrel://thread/th1");
  EXPECT_TRUE(describe(event(), T).ends_with("what you did. They can open it in Ombrel: ombrel://thread/th1"));
  // Removes the first marker so that the next check can pass only through the application bundle
  // directory.
  std::filesystem::remove_all(userHome() + "/.local");
  std::filesystem::create_directories(userHome() + "/Applications/Ombrel.app");
  EXPECT_EQ(threadLink(event()), " They can open it in Ombrel: ombrel://thread/th1");
}

}  // namespace
}  // namespace crew
