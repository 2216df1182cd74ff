// Where the build put the programs the tests run, and where the checkout
// keeps the files they use. Only build_paths.cpp is compiled with these
// paths, so every other test source compiles the same in any checkout
// (ccache reuses it from another folder) and may share a batch with any
// other source of its program.
#pragma once

#include <QString>

namespace testing_support {

// The build's kelvra-teams.
QString kelvraTeamsProgram();
// The program's fake older hub.
QString oldHubProgram();
// The Claude Code plug-in the app carries, in the checkout.
QString pluginFolder();
// The stand-ins for the browser and the assistants' tools (scripts/standin).
QString standinFolder();
// The release tools: ombrel-release and package.sh.
QString releaseProgram();
QString packageScript();

}  // namespace testing_support
