#include "chat_cache.h"

#include "clock.h"
#include "digest.h"
#include "json.h"
#include "platform.h"
#include "statedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace crew {

namespace {

constexpr std::string_view kSuffix = ".json.gz";
constexpr std::string_view kTempPrefix = ".ombrel-";
// A temporary file this old belongs to a writer that died; a younger one may
// still be renamed into place.
constexpr double kTempFileAge = 60;
// No file within the body limit compresses to more than this (stored blocks
// add a few bytes per 64 KiB); a larger one is not read at all.
constexpr std::size_t kCompressedLimit = 2 * kCachedBodyLimit;
// The buffer that gzip data passes through.
constexpr std::size_t kStep = 64 * 1024;
// The most allocated for a body before it is inflated: the largest reply the
// hub takes from the team server.
constexpr std::size_t kReserveLimit = 8 * 1024 * 1024;

bool isThreadId(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Only keys that keyOf gives name files, so that no key reaches outside the
// folder.
bool isKey(std::string_view key) { return key == "threads" || (key.substr(0, 2) == "t-" && isThreadId(key.substr(2))); }

// Gzip at the fastest level: a thread is written again on every change.
std::optional<std::string> gzip(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());  // at most kCachedBodyLimit
  // Through a small buffer: room for the worst case would be as large as the
  // body, and touching it costs more than the compression.
  std::string out;
  char buf[kStep];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The body of a gzip file; nothing when the data is not gzip, is damaged or
// cut short, or inflates past the limit. Only one member is read, as written
// here: anything after it counts as damage.
std::optional<std::string> gunzip(std::string_view data) {
  if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != Z_DEFLATED) {
    return std::nullopt;
  }
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());  // at most kCompressedLimit
  std::string out;
  // The trailer tells the size the body should have: one allocation instead
  // of growing step by step, but only as far as a reply can be large, so that
  // a damaged file cannot make it allocate the whole limit at once.
  std::size_t told = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    told |= std::size_t{static_cast<unsigned char>(data[data.size() - 4 + i])} << (8 * i);
  }
  if (told <= kReserveLimit) out.reserve(told);
  char buf[kStep];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - z.avail_out;
    if (out.size() + produced > kCachedBodyLimit) {
      rc = Z_BUF_ERROR;
      break;
    }
    out.append(buf, produced);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// The key of a file in the folder: its name without the suffix.
std::string keyOfFile(std::string_view name) {
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

enum class Read { missing, damaged, ok };

// Reads and inflates a file of the folder.
Read readGzip(const std::string& file, std::string& body) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Read::missing;
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kCompressedLimit) return Read::damaged;
  auto data = readFile(file, kCompressedLimit, true);
  if (!data) return Read::missing;
  auto inflated = gunzip(*data);
  if (!inflated) return Read::damaged;
  body = std::move(*inflated);
  return Read::ok;
}

// A file's modification time is its last use, read from the process's clock
// so that eviction follows the same time as everything else.
void markUsed(const std::string& file) {
  double t = now();
  double whole = std::floor(t);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = std::min(999999999L, static_cast<long>((t - whole) * 1e9));
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

// The `me` of a thread list: "" when missing or null, nothing when the body
// is no object or `me` is no text.
std::optional<std::string> ownerOf(std::string_view list) {
  auto v = parseJSON(list, true);
  if (!v || !v->is_object()) return std::nullopt;
  const Json& me = member(*v, "me");
  if (me.is_null()) return std::string();
  if (!me.is_string()) return std::nullopt;
  return me.get<std::string>();
}

}  // namespace

ChatCache::ChatCache(std::string dir) : dir_(std::move(dir)) {}

std::string ChatCache::keyOf(const ServerRequest& req) {
  for (const auto& [name, value] : req.query) {
    if (name != "cached") return {};
  }
  if (req.method != "GET") return {};
  if (req.path == "/threads") return "threads";
  std::string_view p = req.path;
  constexpr std::string_view prefix = "/thread/";
  if (p.substr(0, prefix.size()) == prefix && isThreadId(p.substr(prefix.size()))) {
    return "t-" + std::string(p.substr(prefix.size()));
  }
  return {};
}

std::string ChatCache::etagOf(std::string_view body) { return '"' + hexLower(sha256(body).substr(0, 8)) + '"'; }

std::string ChatCache::fileOf(const std::string& key) const {
  if (!isKey(key)) return {};
  return dir_ + "/" + key + std::string(kSuffix);
}

std::optional<CachedBody> ChatCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  return readLocked(key);
}

std::optional<CachedBody> ChatCache::readLocked(const std::string& key) {
  std::string file = fileOf(key);
  if (file.empty()) return std::nullopt;
  std::string body;
  switch (readGzip(file, body)) {
    case Read::missing:
      return std::nullopt;
    case Read::damaged:
      dropLocked(key);
      return std::nullopt;
    case Read::ok:
      break;
  }
  markUsed(file);
  CachedBody found{std::move(body), {}};
  found.tag = etagOf(found.body);
  tags_[key] = found.tag;
  return found;
}

std::string ChatCache::put(const std::string& key, const std::string& body) {
  std::string tag = etagOf(body);
  std::lock_guard lock(mu_);
  std::string file = fileOf(key);
  // A body over the limit would read back as damaged.
  if (file.empty() || body.size() > kCachedBodyLimit) return tag;
  struct stat st;
  auto known = tags_.find(key);
  if (known != tags_.end() && known->second == tag && ::stat(file.c_str(), &st) == 0) return tag;
  if (key == "threads" && ownerChanged(body)) clearLocked();
  auto packed = gzip(body);
  if (!packed) return tag;
  makePrivateDir(dir_);
  if (replaceFileContents(file, *packed, 0600).failed()) return tag;
  markUsed(file);
  tags_[key] = tag;
  if (key == "threads") {
    if (auto listed = listedThreads(body)) keepOnly(*listed);
  }
  trim();
  return tag;
}

bool ChatCache::ownerChanged(std::string_view newList) {
  std::string saved;
  Read r = readGzip(fileOf("threads"), saved);
  if (r == Read::missing) return false;
  auto newOwner = ownerOf(newList);
  if (!newOwner) return false;
  if (r == Read::damaged) return true;
  auto oldOwner = ownerOf(saved);
  return !oldOwner || *oldOwner != *newOwner;
}

void ChatCache::keepOnly(const std::set<std::string>& threads) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (auto* e = ::readdir(d)) {
    std::string key = keyOfFile(e->d_name);
    if (key.rfind("t-", 0) == 0 && !threads.count(key.substr(2))) gone.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : gone) {
    ::unlink((dir_ + "/" + name).c_str());
    tags_.erase(keyOfFile(name));
  }
}

void ChatCache::trim() {
  struct Candidate {
    std::string name;
    std::uintmax_t size;
    timespec mtime;
  };
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  double t = now();
  std::uintmax_t total = 0;
  std::vector<Candidate> candidates;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((dir_ + "/" + name).c_str(), &st) != 0) continue;
    auto size = static_cast<std::uintmax_t>(st.st_size);
    if (name.rfind(kTempPrefix, 0) == 0) {
      if (t - seconds(st.st_mtim) > kTempFileAge) {
        stale.push_back(name);
      } else {
        total += size;
      }
      continue;
    }
    total += size;
    if (name.rfind("t-", 0) == 0) candidates.push_back({name, size, st.st_mtim});
  }
  ::closedir(d);
  for (const auto& name : stale) ::unlink((dir_ + "/" + name).c_str());

  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::size_t left = candidates.size();
  for (const auto& c : candidates) {
    if (left <= kCachedThreadsLimit && total <= kChatCacheBytes) break;
    ::unlink((dir_ + "/" + c.name).c_str());
    tags_.erase(keyOfFile(c.name));
    total -= c.size;
    --left;
  }
}

void ChatCache::drop(const std::string& key) {
  std::lock_guard lock(mu_);
  dropLocked(key);
}

void ChatCache::dropLocked(const std::string& key) {
  std::string file = fileOf(key);
  if (!file.empty()) ::unlink(file.c_str());
  tags_.erase(key);
}

void ChatCache::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void ChatCache::clearLocked() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  tags_.clear();
}

void ChatCache::dropTeam(const std::string& team) {
  auto saved = get("threads");
  if (!saved) return;
  auto list = parseObject(saved->body, true);
  if (!list) {
    drop("threads");
    return;
  }
  Json kept = Json::array();
  const Json& teams = member(*list, "david");
  if (teams.is_array()) {
    for (const auto& entry : teams) {
      auto matches = [&](const char* field) {
        const Json& v = member(entry, field);
        return v.is_string() && v.get<std::string>() == team;
      };
      if (!matches("id") && !matches("label")) {
        kept.push_back(entry);
        continue;
      }
      const Json& threads = member(entry, "threads");
      if (!threads.is_array()) continue;
      for (const auto& thread : threads) {
        const Json& id = member(thread, "id");
        if (id.is_string()) drop("t-" + id.get<std::string>());
      }
    }
  }
  (*list)["david"] = std::move(kept);
  if (auto text = encodeJSON(*list)) put("threads", *text);
}

std::optional<std::set<std::string>> listedThreads(std::string_view threadList) {
  // Shaped like the record the app decodes: null stands for a missing member,
  // any other wrong type fails the whole list.
  auto v = parseJSON(threadList, true);
  if (!v || !v->is_object()) return std::nullopt;
  std::set<std::string> ids;
  const Json& teams = member(*v, "david");
  if (teams.is_null()) return ids;
  if (!teams.is_array()) return std::nullopt;
  for (const auto& team : teams) {
    if (team.is_null()) continue;
    if (!team.is_object()) return std::nullopt;
    const Json& threads = member(team, "threads");
    if (threads.is_null()) continue;
    if (!threads.is_array()) return std::nullopt;
    for (const auto& thread : threads) {
      if (thread.is_null()) continue;
      if (!thread.is_object()) return std::nullopt;
      const Json& id = member(thread, "id");
      if (id.is_null()) continue;
      if (!id.is_string()) return std::nullopt;
      ids.insert(id.get<std::string>());
    }
  }
  return ids;
}

}  // namespace crew
