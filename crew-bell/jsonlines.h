// Append-only JSON-lines files shared by all processes (pending notices,
// delivered ids, mailboxes, the activity record), each changed under its lock.
#pragma once

#include "json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// Appends the value as one compact line to the file (a name inside the state
// directory) under the named lock, creating the file with the given mode.
// False when the line could not be written.
bool appendLine(std::string_view file, std::string_view lock, const Json& value, unsigned mode = 0600);
// The values as lines, in one write under one hold of the lock. False when
// they could not be written.
bool appendLines(std::string_view file, std::string_view lock, const std::vector<Json>& values, unsigned mode = 0600);
// The values as JSON lines, each ended by "\n"; nothing when one cannot be
// encoded.
std::optional<std::string> linesText(const std::vector<Json>& values);
// Appends text that holds whole lines to the file (an absolute path), the
// caller holding its lock; a last line left without its newline is ended
// first. 0 or an errno.
int appendRaw(const std::string& file, std::string_view text, unsigned mode);
// Replaces the file (an absolute path) with the lines, the caller holding its
// lock; with no lines the file is removed. Logs and answers false on failure
// (a line that cannot be encoded leaves the file untouched).
bool rewriteLines(const std::string& file, const std::vector<Json>& lines, unsigned mode);
// Takes the whole file away under the lock and parses its lines.
std::vector<Json> takeLines(std::string_view file, std::string_view lock);
// The JSON objects of the lines, in order; other lines are skipped. Numbers
// are kept exact.
std::vector<Json> parseLines(std::string_view bytes);
// parseLines(bytes).size(), without keeping the values.
std::size_t countLines(std::string_view bytes);

// Adds one entry to activity.jsonl: {at, kind, text} plus every truthy extra
// field; the file keeps its last 500 lines once it reaches 400000 bytes.
void record(std::string_view kind, std::string_view text, const Json& extra = Json::object());
struct Activity {
  std::string kind, text;
  Json extra = Json::object();
};
// Several entries in one append.
void recordMany(const std::vector<Activity>& entries);

}  // namespace crew
