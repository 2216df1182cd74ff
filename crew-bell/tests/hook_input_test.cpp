// Hook input and the tool results it carries, read by the loose rules.
#include "hook_input.h"

#include "test_util.h"
#include "work_answers.h"

namespace crew {
namespace {

using namespace crew::test;

TEST(HookInputRecord, TypesAndLooseTexts) {
  HookInput in =
      parseHook(R"({"session_id":"s","cwd":"/w","tool_name":"t","hook_event_name":7,"stop_hook_active":true,"more":1,)"
                R"("tool_input":{"team":"core","thread":9,"summary":5,"context":"c","blocking":null,"what":"w",)"
                R"("to":["ana",2,null],"topics":"a","paths":[]},"tool_response":{"thread":"t9"}})");
  EXPECT_EQ(in.sessionId, "s");
  EXPECT_EQ(in.cwd, "/w");
  EXPECT_EQ(in.hookEventName, "");
  EXPECT_TRUE(in.stopHookActive);
  EXPECT_EQ(in.toolResponse, (Json{{"thread", "t9"}}));
  const ToolInput& t = in.toolInput;
  EXPECT_EQ(t.team, "core");
  EXPECT_EQ(t.thread, "");  // a number is no text
  EXPECT_EQ(t.summary, "");
  EXPECT_EQ(t.question, "5");  // but it is a question's loose text
  EXPECT_EQ(t.context, "c");
  EXPECT_EQ(t.blocking, "");
  EXPECT_EQ(t.what, "w");
  EXPECT_EQ(t.to, (std::vector<std::string>{"ana", "2", "None"}));
  EXPECT_FALSE(t.topics);
  EXPECT_EQ(t.paths, std::vector<std::string>{});
  for (const char* bytes : {R"({"tool_input":"no","stop_hook_active":"yes"})", "[1]", "", "{"}) {
    HookInput empty = parseHook(bytes);
    EXPECT_EQ(empty.sessionId + empty.toolInput.team + empty.toolInput.question, "") << bytes;
    EXPECT_FALSE(empty.toolInput.to) << bytes;
    EXPECT_FALSE(empty.stopHookActive) << bytes;
  }
}

TEST(ToolResultRecord, ThreadSeqAndAsked) {
  struct Case {
    Json response;
    std::string thread, threadId, seq;
    bool asked;
  } cases[] = {
      {Json{{"thread", "t"}, {"seq", 4}, {"asked", true}}, "t", "t", "4", true},
      {Json{{"thread", {{"id", "t2"}}}, {"seq", "5"}, {"asked", "no"}}, R"({"id":"t2"})", "t2", "5", true},
      {Json{{"thread", 9}, {"seq", 0}, {"asked", 0}}, "9", "9", "", false},
      {Json{{"content", Json::array({Json{{"text", R"({"thread":{"id":3},"seq":1.50})"}}})}}, R"({"id":3})", "3",
       "1.50", false},
  };
  for (const auto& c : cases) {
    auto r = requestResult(c.response);
    ASSERT_TRUE(r) << c.response.dump();
    EXPECT_EQ(r->thread, c.thread) << c.response.dump();
    EXPECT_EQ(r->threadId, c.threadId) << c.response.dump();
    EXPECT_EQ(r->seq, c.seq) << c.response.dump();
    EXPECT_EQ(r->asked, c.asked) << c.response.dump();
  }
}

}  // namespace
}  // namespace crew
