// The record of the Codex desktop bridge, codex-desktop.json, which the bridge
// writes once it delivers and the hub reads: while the bridge lives the hub
// stays, and its status says that idle Codex chats receive.
#pragma once

#include <string>

namespace crew {

struct BridgeState {
  std::string version;
  long pid = 0;  // 0 when none is recorded
  bool alive = false;
};

// Records this process as the bridge, of this program's version (the file is
// never removed: the hub tests whether the process lives).
void recordCodexDesktop();
// The recorded bridge: its version and whether its process lives.
BridgeState codexDesktopBridge();
// The bridge lives and runs this version or a later one.
bool codexDesktopCurrent();
// The same for a bridge read before (its alive field as it is now).
bool codexDesktopCurrent(const BridgeState& s);

}  // namespace crew
