/*
 * Writes this process's pid and version to a JSON record and reads them back, testing at each read
 * whether that process still lives.
 */
#include "codex_bridge.h"

#include "loose.h"
#include "platform.h"
#include "statedir.h"

#include <unistd.h>

namespace crew {

void recordCodexDesktop() {
  prepare();
  writeJSON("codex-desktop.json", Json{{"pid", static_cast<long>(::getpid())}, {"version", kVersion}});
}

BridgeState codexDesktopBridge() {
  Json rec = readJSON("codex-desktop.json").value_or(Json::object());
  BridgeState s;
  s.version = textIfSet(member(rec, "version"));
  auto pid = number(member(rec, "pid"));
  // A pid that is not a positive number stays 0, like a missing one.
  if (pid && *pid > 0) s.pid = static_cast<long>(integer(member(rec, "pid")).value_or(0));
  s.alive = alive(s.pid);
  return s;
}

bool codexDesktopCurrent() { return codexDesktopCurrent(codexDesktopBridge()); }

bool codexDesktopCurrent(const BridgeState& s) {
  return s.alive && (s.version == kVersion || earlierVersion(kVersion, s.version));
}

}  // namespace crew
