#include "chat_cache.h"

#include <utility>

namespace crew {

// Placeholder until the cache is written: every read misses and nothing is
// kept.
ChatCache::ChatCache(std::string dir) : dir_(std::move(dir)) {}
std::string ChatCache::keyOf(const ServerRequest&) { return {}; }
std::string ChatCache::etagOf(std::string_view) { return "\"\""; }
std::optional<CachedBody> ChatCache::get(const std::string&) { return std::nullopt; }
std::string ChatCache::put(const std::string&, const std::string& body) { return etagOf(body); }
void ChatCache::drop(const std::string&) {}
void ChatCache::clear() {}
void ChatCache::dropTeam(const std::string&) {}

}  // namespace crew
