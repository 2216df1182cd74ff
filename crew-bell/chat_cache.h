// The hub's saved copies of the thread list and of opened threads, so that
// the app shows its chats at once on start and while the team server cannot
// be reached, and so that an unchanged reply can be answered with 304.
//
// One gzip file per key in the folder chat-cache of the state directory,
// holding the team server's reply body exactly as received. A file's
// modification time records its last use, which is what eviction goes by;
// the entity tags live in memory only and are rebuilt as keys are used.
#pragma once

#include "net.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace crew {

// Limits of the folder.
inline constexpr std::size_t kCachedThreadsLimit = 120;
inline constexpr std::uintmax_t kChatCacheBytes = 4194304;
// The most that one file may hold uncompressed; a file that inflates past it
// counts as damaged.
inline constexpr std::size_t kCachedBodyLimit = 33554432;

struct CachedBody {
  std::string body;
  std::string tag;
};

class ChatCache {
 public:
  // dir: the absolute path of the folder, made when first written.
  explicit ChatCache(std::string dir);
  ChatCache(const ChatCache&) = delete;
  ChatCache& operator=(const ChatCache&) = delete;

  // The key of a request: "threads" for GET /threads, "t-" + id for GET
  // /thread/<id> with an id of 1 to 80 letters, digits, "_" or "-"; empty
  // (not cached) for anything else, and for any query parameter but "cached".
  static std::string keyOf(const ServerRequest& req);
  // A double quote, the first 16 lower-case hex digits of the body's SHA-256,
  // a double quote.
  static std::string etagOf(std::string_view body);

  // The saved body and its tag; marks the file as just used. A damaged file
  // is deleted and is a miss.
  std::optional<CachedBody> get(const std::string& key);
  // Saves the body and answers its tag, also when it could not be written.
  // An identical body already saved is not written again.
  std::string put(const std::string& key, const std::string& body);
  void drop(const std::string& key);
  // Deletes the whole folder.
  void clear();
  // Removes the team named by id or label, and its threads, from the saved
  // thread list.
  void dropTeam(const std::string& team);

 private:
  bool ownerChanged(std::string_view newList);
  void keepOnly(const std::set<std::string>& threads);
  void trim();
  std::string fileOf(const std::string& key) const;
  std::optional<CachedBody> readLocked(const std::string& key);
  void dropLocked(const std::string& key);
  void clearLocked();

  const std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string> tags_;
};

// The thread ids a thread-list body names, or nothing when it does not
// decode.
std::optional<std::set<std::string>> listedThreads(std::string_view threadList);

}  // namespace crew
