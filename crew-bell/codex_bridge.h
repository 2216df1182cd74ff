// The hub's view of the Codex desktop bridge, which records itself in
// codex-desktop.json while it runs.
#pragma once

#include <string>

namespace crew {

struct BridgeState {
  std::string version;
  bool alive = false;
};

// The recorded bridge: its version and whether its process lives.
BridgeState codexDesktopBridge();
// The bridge lives and runs this version or a later one.
bool codexDesktopCurrent();

} // namespace crew
