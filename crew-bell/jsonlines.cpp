/*
 * Turns JSON values into newline-ended text and back, and keeps that text in files that several
 * processes append to, take away or trim. Appends go through appendLines, which encodes first and
 * then hands the finished text to appendRaw under the named lock; appendRaw and rewriteLines take
 * no lock themselves. Reading is lenient: blank or broken lines and non-objects are passed over.
 * The activity record builds on the same append, then trims itself under a second hold of its
 * lock.
 */
#include "jsonlines.h"

#include "loose.h"
#include "platform.h"
#include "settings.h"
#include "statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace crew {

bool appendLine(std::string_view file, std::string_view lock, const Json& value, unsigned mode) {
  return appendLines(file, lock, std::vector<Json>{value}, mode);
}

bool appendLines(std::string_view file, std::string_view lock, const std::vector<Json>& values, unsigned mode) {
  std::string text;
  for (const auto& v : values) {
    auto line = encodeJSON(v);
    // A value that cannot be encoded is dropped and the rest still go out, unlike linesText, which
    // gives up on the first.
    if (!line) continue;
    text += *line;
    text += '\n';
  }
  // Nothing to write counts as success for an empty list, but as failure when every value was
  // dropped.
  if (text.empty()) return values.empty();
  bool written = false;
  locked(lock, [&] { written = appendRaw(path(file), text, mode) == 0; });
  return written;
}

std::optional<std::string> linesText(const std::vector<Json>& values) {
  std::string text;
  for (const auto& v : values) {
    auto line = encodeJSON(v);
    if (!line) return std::nullopt;
    text += *line;
    text += '\n';
  }
  return text;
}

int appendRaw(const std::string& file, std::string_view text, unsigned mode) {
  // Read access is needed too: the pread below looks at the last byte.
  int fd = openFile(file, O_RDWR | O_APPEND | O_CREAT, mode);
  if (fd < 0) return errno;
  // A writer killed mid-line leaves a broken last line; the new lines must
  // not be glued to it, or both would be unreadable.
  std::string buf;
  struct stat st;
  // Starts as a newline so that an empty file, or a failed stat or read, adds no separator.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    buf.reserve(text.size() + 1);
    buf += '\n';
    buf += text;
    // The view now points into buf, which must outlive the write. After a file ending in {"a":1
    // the text {"b":2} goes out with a newline before it.
    text = buf;
  }
  int err = writeAll(fd, text);
  closeFile(fd);
  return err;
}

bool rewriteLines(const std::string& file, const std::vector<Json>& lines, unsigned mode) {
  Status err;
  if (lines.empty()) {
    // A file that is already gone is the wanted result, so ENOENT is no failure.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      err = Status(ErrorCode::io, "remove " + file + ": " + errnoText(errno));
    }
  } else {
    auto out = linesText(lines);
    if (!out) return false;
    err = replaceFileContents(file, *out, mode);
  }
  if (err.failed()) {
    logf("could not rewrite %s: %s", file.c_str(), err.message().c_str());
    return false;
  }
  return true;
}

std::vector<Json> takeLines(std::string_view file, std::string_view lock) {
  std::optional<std::string> bytes;
  locked(lock, [&] {
    std::string p = path(file);
    bytes = readFile(p);
    // Removed in the same hold as the read: a line appended between the two would be lost
    // unparsed.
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

// Must skip the same lines as parseLines, or the two counts drift apart.
std::size_t countLines(std::string_view bytes) {
  std::size_t n = 0;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (trimSpace(line).empty()) continue;
    if (firstIsObject(line)) ++n;
  }
  return n;
}

void record(std::string_view kind, std::string_view text, const Json& extra) {
  recordMany({Activity{std::string(kind), std::string(text), extra}});
}

void recordMany(const std::vector<Activity>& entries) {
  if (entries.empty()) return;
  // One time for the whole batch, so its entries share the same "at".
  double t = now();
  std::vector<Json> lines;
  lines.reserve(entries.size());
  for (const auto& a : entries) {
    Json entry = {{"at", t}, {"kind", a.kind}, {"text", a.text}};
    if (a.extra.is_object()) {
      for (auto it = a.extra.begin(); it != a.extra.end(); ++it) {
        // Set after the fixed fields, so an extra named "at", "kind" or "text" replaces them.
        if (truthy(it.value())) entry[it.key()] = it.value();
      }
    }
    lines.push_back(std::move(entry));
  }
  appendLines("activity.jsonl", "activity", lines);
  locked("activity", [] {
    std::string p = path("activity.jsonl");
    struct stat st;
    // Size only starts the trim, the row count decides what stays: 520 rows give first = 20 and
    // keep rows 20 to 519, while 500 or fewer are all kept.
    if (::stat(p.c_str(), &st) != 0 || st.st_size < 400000) return;
    auto bytes = readFile(p);
    if (!bytes) return;
    std::string_view all = *bytes;
    while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
    // The rows are views into bytes, which must stay alive until kept is built.
    std::vector<std::string_view> rows;
    while (true) {
      auto nl = all.find('\n');
      rows.push_back(all.substr(0, nl));
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    std::size_t first = rows.size() > 500 ? rows.size() - 500 : 0;
    std::string kept;
    for (std::size_t i = first; i < rows.size(); ++i) {
      if (i > first) kept += '\n';
      kept += rows[i];
    }
    kept += '\n';
    // Replaced whole, never cut in place: a crash or a full disk half-way
    // leaves the old record, and readers never see it empty. A failure
    // leaves it untrimmed until the next entry tries again.
    (void)replaceFileContents(p, kept, 0600);
  });
}

}  // namespace crew
