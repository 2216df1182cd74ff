// Start-up settings: read from the environment once when the process starts
// and kept for its whole life.
#pragma once

// now() is the clock's; most of its callers come by way of the settings.
#include "clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace crew {

inline constexpr const char* kVersion = "2.6.0";
inline constexpr const char* kProgramName = "kelvra-crew-bell";
inline constexpr const char* kUserAgent = "kelvra-crew-bell/2.6.0";
// The team server used when KELVRA_DAVID_URL is not set.
inline constexpr const char* kDefaultServer = "https://david.kelvra.com";

struct Settings {
  std::string server;      // base URL, no trailing "/"
  std::string home;        // the state directory
  std::string hostHeader;  // Host override, empty for none
  std::string listenPath;  // event stream and MCP relay path
  bool autoSignIn = true;
  double idleSeconds = 7200;  // the chats' idle window
};

// Reads the settings from the environment now.
Settings readSettings();
// The process's settings, read on first use.
const Settings& settings();
// Reads the settings again; for tests that change the environment.
void reloadSettings();

// The variable as a positive number of seconds, else the fallback.
double durationEnv(const char* name, double fallback);
// The value when it is a positive, finite number of seconds (kept to whole
// nanoseconds), else the fallback.
double positiveSeconds(std::optional<double> value, double fallback);
// "~" and "~/…" expanded against the home directory.
std::string expand(std::string_view text);
// The path made lexically clean: no empty, "." or inner ".." elements and no
// trailing "/".
std::string cleanPath(std::string_view path);

}  // namespace crew
