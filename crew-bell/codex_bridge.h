// The hub's view of the Codex desktop bridge, which records itself in
// codex-desktop.json while it runs.
#pragma once

#include <string>

namespace crew {

struct BridgeState {
  std::string version;
  long pid = 0;  // 0 when none is recorded
  bool alive = false;
};

// The recorded bridge: its version and whether its process lives.
BridgeState codexDesktopBridge();
// The bridge lives and runs this version or a later one.
bool codexDesktopCurrent();
// The same for a bridge read before (its alive field as it is now).
bool codexDesktopCurrent(const BridgeState& s);

}  // namespace crew
