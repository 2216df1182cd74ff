#include "codex_bridge.h"

#include "hub.h"
#include "loose.h"
#include "platform.h"
#include "statedir.h"

namespace crew {

BridgeState codexDesktopBridge() {
  Json rec = readJSON("codex-desktop.json").value_or(Json::object());
  BridgeState s;
  s.version = orEmpty(member(rec, "version"));
  auto pid = number(member(rec, "pid"));
  s.alive = pid && *pid > 0 && alive(integer(member(rec, "pid")).value_or(0));
  return s;
}

bool codexDesktopCurrent() {
  BridgeState s = codexDesktopBridge();
  return s.alive && (s.version == kVersion || earlierHubVersion(kVersion, s.version));
}

} // namespace crew
