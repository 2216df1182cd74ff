// What the checks under the real Codex CLI share: the program enters a
// network namespace of its own before its tests start (private_network.h),
// and a model turn for the local team server to answer with.
#pragma once

#include "private_network.h"
#include "test_util.h"

#include <string>

namespace crew::test {

// A text as TOML writes it (TOML takes JSON's string escapes).
std::string tomlString(const std::string& s);
// A model turn that ends at once without saying anything.
extern const std::string kModelTurn;
// The configuration of a Codex home whose model is the local team server at
// base, for Codex to ask without retrying.
std::string codexConfig(const std::string& base);

// A test with the local team server, the Codex program, and a Codex home
// (codexHome_) whose model is that server; work_ is an empty folder to work
// in. It fails at once outside a network of its own or without Codex.
class CodexCliTest : public TeamServerTest {
 protected:
  void SetUp() override;
  // The model's replies to Codex: the first after a pause, the others at
  // once.
  void scriptModel(int firstDelayMs);

  std::string codex_, codexHome_, work_;
};

}  // namespace crew::test
