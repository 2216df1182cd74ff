// The per-user state directory that all processes of the program share: its
// paths, the log, named locks, JSON files replaced atomically, the delivery
// state and one-shot claims.
#pragma once

#include "json.h"
#include "result.h"
#include "settings.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace crew {

// A state directory: its folder, and the paths of what it holds.
class StateDirectory {
 public:
  explicit StateDirectory(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  // The folder joined with the names.
  template <class... Names>
  std::string path(const Names&... names) const {
    std::string p = root_;
    ((p += '/', p += std::string_view(names)), ...);
    return p;
  }

 private:
  std::string root_;
};

// The process's state directory: the one the settings name, unless a test
// put another in place.
const StateDirectory& stateDirectory();

// While it lives, the process uses the given state directory; the
// environment and the settings stay as they are.
class UseStateDirectory {
 public:
  explicit UseStateDirectory(std::string root);
  ~UseStateDirectory();
  UseStateDirectory(const UseStateDirectory&) = delete;
  UseStateDirectory& operator=(const UseStateDirectory&) = delete;

 private:
  StateDirectory dir_;
  const StateDirectory* previous_;
};

// The process's state directory joined with the names.
template <class... Names>
std::string path(const Names&... names) {
  return stateDirectory().path(names...);
}

// Creates the state directory (mode 0700) and its subfolders; ignores errors.
void prepare();
// Creates the folder with every missing parent, each made with mode 0700.
void makePrivateDir(const std::string& dir);
// Removes ".ombrel-" temporary files that a killed writer left behind, once
// they are older than the given seconds.
void removeStaleTemps(double olderThan = 60);

// Appends one line to listener.log, rotating it past 512000 bytes. Formatted
// like printf.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs the action while holding the named lock. When the lock file cannot be
// opened the action runs without the lock; when the lock fails it is logged
// and the action does not run. True when the action ran.
bool locked(std::string_view name, const std::function<void()>& action);
// flock(LOCK_EX) on an open file, waiting or not; 0 or an errno.
int lockFile(int fd, bool wait);

// The named file of the state directory as a JSON object (ordinary numbers),
// or nothing for a missing, unreadable or non-object file.
std::optional<Json> readJSON(std::string_view name);
// writeJSONFile into the state directory; logs a failure. True on success.
bool writeJSON(std::string_view name, const Json& value);
// Encodes compactly and replaces the file atomically (invalid for a value
// JSON cannot hold).
Status writeJSONFile(const std::string& file, const Json& value);
Status writeJSONFile(const std::string& file, const OrderedJson& value);
// Replaces the file's contents through a temporary ".ombrel-" file in the same
// folder and a rename; the file ends with the mode (0600 unless said). On
// failure (io) the old file stays and no temporary file is left.
Status replaceFileContents(const std::string& file, std::string_view bytes, unsigned mode = 0600);

// Read-modify-write of state.json under the lock "state". The object after the
// change, or nothing when the lock could not be taken or the file could not be
// written.
std::optional<Json> updateState(const std::function<void(Json&)>& change);

// Claims the key once for the whole computer: true only for the one call that
// made claims/<key>.
bool claim(std::string_view key);
// The folder name of a key's claim.
inline constexpr const char* kHashedClaim = "#sha256-";
std::string claimName(std::string_view key);
// Makes the claim folder of that name: true only for the one call that made
// it.
bool claimFolder(const std::string& name);
// Gives a claim up again, so that its key can be claimed anew.
void releaseClaim(const std::string& name);

}  // namespace crew
