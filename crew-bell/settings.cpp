/*
 * Builds the process's settings from environment variables and hands them out by reference.
 * readSettings takes each variable or its default and tidies paths and durations on the way.
 * settings() and reloadSettings() share one object behind one mutex, and a reload replaces that
 * object, so a reference taken earlier must not be used after it.
 */
#include "settings.h"

#include "loose.h"
#include "platform.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace crew {

namespace {

// A variable set to nothing gives an empty string, not nullopt, so value_or defaults apply only to
// unset variables.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::unique_ptr<Settings>& current() {
  static std::unique_ptr<Settings> s;
  return s;
}

std::mutex& settingsLock() {
  static std::mutex m;
  return m;
}

}  // namespace

double durationEnv(const char* name, double fallback) {
  auto v = env(name);
  if (!v) return fallback;
  return positiveSeconds(parseDouble(*v), fallback);
}

double positiveSeconds(std::optional<double> value, double fallback) {
  // NaN fails the > 0 test as zero and negatives do; infinity is caught by isfinite.
  if (!value || !(*value > 0) || !std::isfinite(*value)) return fallback;
  // Kept to whole nanoseconds.
  return std::trunc(*value * 1e9) / 1e9;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "/a/../../b" becomes "/b", since nothing lies above the root, while "a/../../b" keeps its
      // leftover step and becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string expand(std::string_view text) {
  // Forms such as "~name/x" pass through unchanged, as does everything when no home directory is
  // known.
  if (text != "~" && text.substr(0, 2) != "~/") return std::string(text);
  std::string home = homeDir();
  if (home.empty()) return std::string(text);
  return cleanPath(home + "/" + std::string(text.substr(1)));
}

Settings readSettings() {
  Settings s;
  s.server = env("KELVRA_DAVID_URL").value_or(kDefaultServer);
  while (!s.server.empty() && s.server.back() == '/') s.server.pop_back();
  s.home = expand(env("KELVRA_DAVID_LISTENER_HOME").value_or("~/.kelvra/crew-post"));
  s.hostHeader = env("KELVRA_DAVID_HOST_HEADER").value_or("");
  s.listenPath = env("KELVRA_DAVID_LISTEN_PATH").value_or("/mcp");
  // Exactly "0" turns it off; unset, empty or other text leaves it on.
  s.autoSignIn = env("KELVRA_DAVID_AUTO_SIGN_IN").value_or("") != "0";
  s.idleSeconds = durationEnv("KELVRA_DAVID_IDLE_SECONDS", 7200);
  return s;
}

const Settings& settings() {
  std::lock_guard<std::mutex> g(settingsLock());
  auto& s = current();
  if (!s) s = std::make_unique<Settings>(readSettings());
  return *s;
}

void reloadSettings() {
  std::lock_guard<std::mutex> g(settingsLock());
  current() = std::make_unique<Settings>(readSettings());
}

}  // namespace crew
