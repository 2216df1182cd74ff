// Times whole hook processes, the product's hot path: every prompt and every
// tool call of an AI chat starts one. Compared with a trivial program that
// reads its input and prints "{}".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string stateDir;

void runOnce(const std::vector<std::string>& argv, const std::string& inputFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inputFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

std::string writeInput(const std::string& name, const std::string& json) {
  std::string p = stateDir + "/" + name;
  FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(json.c_str(), f);
  std::fclose(f);
  return p;
}

void BM_Trivial(benchmark::State& state) {
  std::string in = writeInput("trivial.json", R"({"prompt":"fix the build"})");
  for (auto _ : state) runOnce({TRIVIAL_BIN}, in);
}

void BM_ToolHook(benchmark::State& state) {
  std::string in = writeInput("tool.json",
                              R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"PostToolUse",)"
                              R"("tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"ok":true}})");
  for (auto _ : state) runOnce({KELVRA_TEAMS_BIN, "tool"}, in);
}

void BM_PromptHook(benchmark::State& state) {
  std::string in = writeInput("prompt.json",
                              R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"UserPromptSubmit",)"
                              R"("prompt":"please fix the failing build and run the tests again"})");
  for (auto _ : state) runOnce({KELVRA_TEAMS_BIN, "prompt"}, in);
}

BENCHMARK(BM_Trivial)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ToolHook)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PromptHook)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kelvra-bench-XXXXXX";
  stateDir = mkdtemp(tmpl);
  setenv("KELVRA_DAVID_LISTENER_HOME", stateDir.c_str(), 1);
  setenv("KELVRA_DAVID_NO_HUB", "1", 1);
  setenv("HOME", stateDir.c_str(), 1);
  // The chat is this benchmark's own process: alive and interactive.
  setenv("KELVRA_DAVID_SESSION", std::to_string(getpid()).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(stateDir);
  return 0;
}
