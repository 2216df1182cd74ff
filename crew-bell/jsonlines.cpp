#include "jsonlines.h"

#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crew {

bool appendLine(std::string_view file, std::string_view lock, const Json& value, unsigned mode) {
  auto text = encodeJSON(value);
  if (!text) return false;
  *text += '\n';
  bool written = false;
  locked(lock, [&] {
    int fd = openFile(path(file), O_WRONLY | O_APPEND | O_CREAT, mode);
    if (fd < 0) return;
    written = writeAll(fd, *text) == 0;
    closeFile(fd);
  });
  return written;
}

std::vector<Json> takeLines(std::string_view file, std::string_view lock) {
  std::optional<std::string> bytes;
  locked(lock, [&] {
    std::string p = path(file);
    bytes = readFile(p);
    if (bytes) ::unlink(p.c_str());
  });
  if (!bytes) return {};
  return parseLines(*bytes);
}

std::vector<Json> parseLines(std::string_view bytes) {
  std::vector<Json> out;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (trimSpace(line).empty()) continue;
    auto v = parseFirstJSON(line, true);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

void record(std::string_view kind, std::string_view text, const Json& extra) {
  Json entry = {{"at", now()}, {"kind", std::string(kind)}, {"text", std::string(text)}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (truthy(it.value())) entry[it.key()] = it.value();
    }
  }
  appendLine("activity.jsonl", "activity", entry);
  locked("activity", [] {
    std::string p = path("activity.jsonl");
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || st.st_size < 400000) return;
    auto bytes = readFile(p);
    if (!bytes) return;
    std::string_view all = *bytes;
    while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
    std::vector<std::string_view> lines;
    while (true) {
      auto nl = all.find('\n');
      lines.push_back(all.substr(0, nl));
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    std::size_t first = lines.size() > 500 ? lines.size() - 500 : 0;
    std::string kept;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) kept += '\n';
      kept += lines[i];
    }
    kept += '\n';
    int fd = openFile(p, O_WRONLY | O_TRUNC | O_CREAT, 0600);
    if (fd < 0) return;
    writeAll(fd, kept);
    closeFile(fd);
  });
}

} // namespace crew
