/*
 * Sets environment variables with setEnv and checks what readSettings, durationEnv and expand make
 * of them. readSettings is called afresh after the variables change and its returned struct is
 * inspected, so these tests need no reload of shared settings. The cases centre on the difference
 * between a variable that is unset, empty or unusable.
 */
#include "settings.h"

#include "test_util.h"

namespace crew {
namespace {

using namespace crew::test;

class StartupSettings : public StateTest {};

TEST_F(StartupSettings, FromTheEnvironment) {
  // Both trailing slashes must go, so that a path starting with a slash can be appended to the
  // server address.
  setEnv("KELVRA_DAVID_URL", "https://team.example//");
  setEnv("KELVRA_DAVID_HOST_HEADER", "inside.example");
  // Set but empty is kept as an empty path; only an unset variable gives "/mcp", as Defaults
  // shows.
  setEnv("KELVRA_DAVID_LISTEN_PATH", "");
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", "0");
  setEnv("KELVRA_DAVID_IDLE_SECONDS", "90.5");
  Settings s = readSettings();
  EXPECT_EQ(s.server, "https://team.example");
  EXPECT_EQ(s.hostHeader, "inside.example");
  EXPECT_EQ(s.listenPath, "");
  EXPECT_FALSE(s.autoSignIn);
  EXPECT_DOUBLE_EQ(s.idleSeconds, 90.5);
}

TEST_F(StartupSettings, Defaults) {
  setEnv("KELVRA_DAVID_URL", std::nullopt);
  setEnv("KELVRA_DAVID_LISTENER_HOME", std::nullopt);
  setEnv("KELVRA_DAVID_LISTEN_PATH", std::nullopt);
  setEnv("KELVRA_DAVID_AUTO_SIGN_IN", std::nullopt);
  Settings s = readSettings();
  EXPECT_EQ(s.server, kDefaultServer);
  EXPECT_EQ(s.home, userHome() + "/.kelvra/crew-post");
  EXPECT_EQ(s.listenPath, "/mcp");
  EXPECT_TRUE(s.autoSignIn);
  EXPECT_DOUBLE_EQ(s.idleSeconds, 7200);
  // An empty address is likewise a value of its own and doesn't bring back kDefaultServer.
  setEnv("KELVRA_DAVID_URL", "");
  EXPECT_EQ(readSettings().server, "");
}

TEST_F(StartupSettings, AutoSignInIsOffOnlyForExactlyZero) {
  for (const char* v : {"", "00", "false", "1", " 0"}) {
    setEnv("KELVRA_DAVID_AUTO_SIGN_IN", v);
    EXPECT_TRUE(readSettings().autoSignIn) << v;
  }
}

TEST_F(StartupSettings, DurationEnv) {
  struct Case {
    const char* value;
    // Zero, negative, non-numeric and empty values give the fallback 7200. 1e-10 passes as
    // positive yet must come out as 0, not 7200.
    double want;
  } cases[] = {{"0", 7200}, {"-5", 7200}, {"abc", 7200}, {"", 7200}, {"1.25", 1.25}, {"30", 30}, {"1e-10", 0}};
  for (const auto& c : cases) {
    setEnv("KELVRA_TEST_DURATION", c.value);
    EXPECT_DOUBLE_EQ(durationEnv("KELVRA_TEST_DURATION", 7200), c.want) << c.value;
  }
  setEnv("KELVRA_TEST_DURATION", std::nullopt);
  EXPECT_DOUBLE_EQ(durationEnv("KELVRA_TEST_DURATION", 5), 5);
}

TEST_F(StartupSettings, ExpandHome) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {{"~", userHome()},        {"~/state", userHome() + "/state"}, {"~/a//b/../c/", userHome() + "/a/c"},
               {"~alice/x", "~alice/x"}, {"/abs/~/x", "/abs/~/x"},           {"rel", "rel"}};
  for (const auto& c : cases) EXPECT_EQ(expand(c.in), c.want) << c.in;
  setEnv("KELVRA_DAVID_LISTENER_HOME", "~");
  EXPECT_EQ(readSettings().home, userHome());
}

}  // namespace
}  // namespace crew
