/*
 * Prepares a run of the real Codex CLI against a local model server, and holds the main function
 * of the test program. main enters the private network first and stores any problem, which SetUp
 * reads later to fail each test with that reason. SetUp then writes a Codex home that points at
 * the server, and scriptModel queues the replies it gives.
 */
#include "codex_cli.h"

#include "json.h"

#include <gtest/gtest.h>
#include <filesystem>

namespace crew::test {

namespace fs = std::filesystem;

std::string tomlString(const std::string& s) { return toJSON(Json(s)); }

const std::string kModelTurn =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp-1\"}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp-1\",\"output\":[]}}\n\n";

// The two top-level keys must come before the first bracketed table, or TOML would read them as
// part of that table. With no retries, a failed request shows as a failure and not as extra
// requests in a test's count.
std::string codexConfig(const std::string& base) {
  return "model_provider = \"team-server\"\n"
         "model = \"scripted\"\n\n"
         "[analytics]\nenabled = false\n\n"
         "[features]\nplugins = false\napps = false\nremote_plugin = false\n\n"
         "[model_providers.team-server]\n"
         "name = \"local team server\"\n"
         "base_url = " +
         tomlString(base + "/v1") +
         "\n"
         "wire_api = \"responses\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n";
}

void CodexCliTest::SetUp() {
  if (!networkProblem().empty()) {
    GTEST_FAIL() << "this test runs Codex in a network namespace of its own, and " << networkProblem();
  }
  codex_ = codexProgram(CODEX_CLI_DIR);
  if (codex_.empty()) GTEST_FAIL() << "the Codex CLI is not installed in " << CODEX_CLI_DIR << ": run scripts/setup.sh";
  TeamServerTest::SetUp();
  codexHome_ = dir_->path() + "/codex";
  work_ = dir_->path() + "/work";
  fs::create_directories(codexHome_);
  fs::create_directories(work_);
  writeText(codexHome_ + "/config.toml", codexConfig(base_));
}

void CodexCliTest::scriptModel(int firstDelayMs) {
  // The first reply serves one request and then gives way to the second, which has no limit and no
  // delay.
  Json headers = {{"Content-Type", "text/event-stream"}};
  control("POST", "/_control/replies",
          Json::array({{{"method", "POST"},
                        {"path", "/v1/responses"},
                        {"body", kModelTurn},
                        {"headers", headers},
                        {"times", 1},
                        {"delay_ms", firstDelayMs}},
                       {{"method", "POST"}, {"path", "/v1/responses"}, {"body", kModelTurn}, {"headers", headers}}}));
}

}  // namespace crew::test

int main(int argc, char** argv) {
  // Before gtest or anything else starts a thread.
  crew::test::networkProblem() = crew::test::enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
