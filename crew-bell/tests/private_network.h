// A test program that runs real command-line tools which reach for outside
// hosts when they start (the Codex and Claude Code CLIs) moves itself into
// user and network namespaces of its own, with only loopback up, before its
// tests start: nothing may leave the machine, and every child it starts
// inherits the namespaces. The program keeps its own user id inside.
#pragma once

#include <string>

namespace crew::test {

// Enters the namespaces and brings loopback up; why that failed, empty when
// it worked. Must run while the process has one thread (before gtest, Qt or
// anything else starts one).
std::string enterPrivateNetwork();
// What enterPrivateNetwork gave, for the tests to check.
std::string& networkProblem();
// The native Codex program of the Codex CLI package installed under
// codexCliDir (the package's own launcher is a node script that finds and
// runs it); empty when missing.
std::string codexProgram(const std::string& codexCliDir);

}  // namespace crew::test
